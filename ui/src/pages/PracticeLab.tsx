// Practice lab: policy status, statistics, the six newest simulated events and
// the resources the risk policy protects.
import {
  ArrowRight,
  Bot,
  Fingerprint,
  FolderLock,
  KeyRound,
  Lock,
  MonitorCog,
  ShieldAlert,
  ShieldX,
  Activity,
} from 'lucide-react';
import { useMemo } from 'react';
import type { LucideIcon } from 'lucide-react';
import type { PageProps } from '../frame/pages';
import { MascotCompanion } from '../frame/MascotCompanion';
import { EventList } from './EventRow';
import { statistics } from './practice';

export interface PracticePageProps extends PageProps {
  onSelectEvent(id: string): void;
}

const RECENT_COUNT = 6;

function StatCard(props: {
  label: string;
  value: number;
  note: string;
  icon: LucideIcon;
  accent?: 'amber' | 'red';
  testId: string;
}) {
  const Icon = props.icon;
  return (
    <div className={props.accent ? `stat-card accent-${props.accent}` : 'stat-card'} data-testid={props.testId}>
      <div className="stat-label">
        <Icon size={16} aria-hidden="true" />
        <span>{props.label}</span>
      </div>
      <div className="stat-value">{props.value.toLocaleString()}</div>
      <div className="stat-note">{props.note}</div>
    </div>
  );
}

function ResourceItem({ icon: Icon, title, detail }: { icon: LucideIcon; title: string; detail: string }) {
  return (
    <li className="resource-item">
      <span className="resource-icon" aria-hidden="true">
        <Icon size={18} />
      </span>
      <span className="resource-text">
        <strong>{title}</strong>
        <span>{detail}</span>
      </span>
      <span className="status-dot" aria-hidden="true" />
    </li>
  );
}

export function PracticeLab({ core, navigate, onSelectEvent }: PracticePageProps) {
  const snapshot = core.snapshot;
  // Four passes over a long history: once per snapshot, not once per render.
  const stats = useMemo(() => statistics(snapshot?.events ?? []), [snapshot]);
  if (!snapshot) return null;
  const folderCount = snapshot.settings.protectedFolders.length;
  return (
    <div className="page-stack">
      <section className="panel status-card">
        <MascotCompanion />
        <div className="status-text">
          <div className="status-label">
            <span className="status-dot" aria-hidden="true" />
            POLICY ENGINE READY
          </div>
          <h2>A safer boundary for AI actions.</h2>
          <p>
            Your rules are ready to evaluate simulated activity.
            <br />
            Open Monitoring or Integrations to manage real activity.
          </p>
          <p className="fine" data-testid="practice-example-paths">
            The practice attempts use example Windows paths such as C:\Users\Demo\Documents\Finance, so their fifteen
            results stay the same on every computer. Your own folders are protected in Settings.
          </p>
        </div>
        <div className="status-side">
          <span className="tag">SIMULATION MODE</span>
          <span className="muted">Local processing only</span>
        </div>
      </section>

      <div className="stat-grid">
        <StatCard
          testId="stat-agents"
          label="AI agents detected"
          value={stats.agents}
          note="Synthetic identities"
          icon={Bot}
        />
        <StatCard
          testId="stat-total"
          label="Actions checked"
          value={stats.total}
          note="Across all simulations"
          icon={Activity}
        />
        <StatCard
          testId="stat-warnings"
          label="Warnings raised"
          value={stats.warnings}
          note="Caution or higher"
          icon={ShieldAlert}
          accent="amber"
        />
        <StatCard
          testId="stat-blocked"
          label="Actions blocked"
          value={stats.blocked}
          note="Current simulated outcomes"
          icon={ShieldX}
          accent="red"
        />
      </div>

      <div className="two-columns wide-left">
        <section className="panel" aria-labelledby="recent-heading">
          <div className="panel-head">
            <div>
              <h2 id="recent-heading">Recent activity</h2>
              <p className="muted">A clear view of every agent action.</p>
            </div>
            <button type="button" className="btn btn-text" onClick={() => navigate('practice-history')}>
              View all <ArrowRight size={16} aria-hidden="true" />
            </button>
          </div>
          <EventList events={snapshot.events.slice(0, RECENT_COUNT)} onSelect={onSelectEvent} />
          <div className="panel-foot">
            <span className="status-dot" aria-hidden="true" />
            Events stay on this device
          </div>
        </section>

        <section className="panel" aria-labelledby="resources-heading">
          <div className="panel-head">
            <div>
              <h2 id="resources-heading">Protected resources</h2>
              <p className="muted">Built into your risk policy.</p>
            </div>
            <Lock size={18} className="muted" aria-hidden="true" />
          </div>
          <ul className="resource-list">
            <ResourceItem icon={KeyRound} title="Secrets & credentials" detail=".env, API keys, SSH keys" />
            <ResourceItem icon={Fingerprint} title="Browser credentials" detail="Known credential locations" />
            <ResourceItem icon={MonitorCog} title="Windows system folders" detail="Changes & deletion" />
            <ResourceItem
              icon={FolderLock}
              title="Personal & financial folders"
              detail={`${folderCount} configured folder rules`}
            />
          </ul>
          <p className="fine-print">Resource checks use synthetic Windows paths. No files are opened or scanned.</p>
        </section>
      </div>
    </div>
  );
}
