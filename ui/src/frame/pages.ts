// The pages of the main window in sidebar order, with their labels, titles and test ids.
import type { LucideIcon } from 'lucide-react';
import { Activity, LayoutDashboard, Plug, Radio, Settings, ShieldCheck, Smartphone } from 'lucide-react';
import type { CoreApi } from './useCore';

export type PageId =
  'Overview' | 'Integrations' | 'Monitoring' | 'Phone approvals' | 'Settings' | 'Dashboard' | 'Activity';

export interface PageInfo {
  id: PageId;
  label: string;
  icon: LucideIcon;
  title: string;
  subtitle: string;
  /** Stable hook for end-to-end tests: data-testid of the sidebar entry is "nav-" + slug. */
  slug: string;
}

const BOUNDARIES = 'Define the boundaries for agents on your computer.';

export const PAGES: readonly PageInfo[] = [
  {
    id: 'Overview',
    label: 'Home',
    icon: ShieldCheck,
    title: 'Your AI. Your rules.',
    subtitle: BOUNDARIES,
    slug: 'overview',
  },
  {
    id: 'Integrations',
    label: 'AI permissions',
    icon: Plug,
    title: 'Agent integrations',
    subtitle: BOUNDARIES,
    slug: 'integrations',
  },
  {
    id: 'Monitoring',
    label: 'Live activity',
    icon: Radio,
    title: 'Native monitoring',
    subtitle: BOUNDARIES,
    slug: 'monitoring',
  },
  {
    id: 'Phone approvals',
    label: 'Your phone',
    icon: Smartphone,
    title: 'Phone approvals',
    subtitle: BOUNDARIES,
    slug: 'phone-approvals',
  },
  {
    id: 'Settings',
    label: 'Settings',
    icon: Settings,
    title: 'Protection settings',
    subtitle: BOUNDARIES,
    slug: 'settings',
  },
  {
    id: 'Dashboard',
    label: 'Practice lab',
    icon: LayoutDashboard,
    title: 'Simulation dashboard',
    subtitle: 'Know what your AI agents are doing. Stay in control.',
    slug: 'dashboard',
  },
  {
    id: 'Activity',
    label: 'Practice history',
    icon: Activity,
    title: 'Agent activity',
    subtitle: 'Inspect attempted actions, understand risk, and make decisions.',
    slug: 'activity',
  },
];

/** Pages that show the core snapshot (the simulation workspace). */
export const PRACTICE_PAGES: readonly PageId[] = ['Settings', 'Dashboard', 'Activity'];

/** Pages that show only simulated events (Settings also governs real agents' requests). */
export const SIMULATION_PAGES: readonly PageId[] = ['Dashboard', 'Activity'];

export function pageInfo(id: PageId): PageInfo {
  return PAGES.find((page) => page.id === id) ?? PAGES[0];
}

/** What every page component receives from the frame. */
export interface PageProps {
  core: CoreApi;
  navigate(page: PageId): void;
}
