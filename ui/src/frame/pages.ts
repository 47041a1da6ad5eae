// The pages of the main window in sidebar order, with their labels and titles.
import type { LucideIcon } from 'lucide-react';
import { Activity, LayoutDashboard, Plug, Radio, Settings, ShieldCheck, Smartphone } from 'lucide-react';
import type { CoreApi } from './useCore';

/** Each page goes by its sidebar label: the id, the component and its file follow it. */
export type PageId =
  'home' | 'ai-permissions' | 'live-activity' | 'your-phone' | 'settings' | 'practice-lab' | 'practice-history';

export interface PageInfo {
  /** The label in lower case, words joined by "-"; the sidebar entry's test id is "nav-" + id. */
  id: PageId;
  label: string;
  icon: LucideIcon;
  title: string;
  subtitle: string;
}

const BOUNDARIES = 'Define the boundaries for agents on your computer.';

export const PAGES: readonly PageInfo[] = [
  {
    id: 'home',
    label: 'Home',
    icon: ShieldCheck,
    title: 'Your AI. Your rules.',
    subtitle: BOUNDARIES,
  },
  {
    id: 'ai-permissions',
    label: 'AI permissions',
    icon: Plug,
    title: 'Agent integrations',
    subtitle: BOUNDARIES,
  },
  {
    id: 'live-activity',
    label: 'Live activity',
    icon: Radio,
    title: 'Native monitoring',
    subtitle: BOUNDARIES,
  },
  {
    id: 'your-phone',
    label: 'Your phone',
    icon: Smartphone,
    title: 'Phone approvals',
    subtitle: BOUNDARIES,
  },
  {
    id: 'settings',
    label: 'Settings',
    icon: Settings,
    title: 'Protection settings',
    subtitle: BOUNDARIES,
  },
  {
    id: 'practice-lab',
    label: 'Practice lab',
    icon: LayoutDashboard,
    title: 'Simulation dashboard',
    subtitle: 'Know what your AI agents are doing. Stay in control.',
  },
  {
    id: 'practice-history',
    label: 'Practice history',
    icon: Activity,
    title: 'Agent activity',
    subtitle: 'Inspect attempted actions, understand risk, and make decisions.',
  },
];

/** Pages that show the core snapshot (the simulation workspace). */
export const PRACTICE_PAGES: readonly PageId[] = ['settings', 'practice-lab', 'practice-history'];

/** Pages that show only simulated events (Settings also governs real agents' requests). */
export const SIMULATION_PAGES: readonly PageId[] = ['practice-lab', 'practice-history'];

export function pageInfo(id: PageId): PageInfo {
  return PAGES.find((page) => page.id === id) ?? PAGES[0];
}

/** What every page component receives from the frame. */
export interface PageProps {
  core: CoreApi;
  navigate(page: PageId): void;
}
