// Settings: edits the protection policy and revokes the saved simulation allow exceptions.
import { useState, type FormEvent, type ReactNode } from 'react';
import { FolderLock, Save, Shield, ShieldBan, SlidersHorizontal, Trash2 } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { NOTICES, clearAllowRules, saveSettings } from '../frame/bridge';
import type { PageProps } from '../frame/pages';
import type { ProtectionLevel } from '../frame/types';
import { platformTexts } from '../frame/platform';
import {
  appendLine,
  editorFrom,
  hasUnsavedChanges,
  joinLines,
  settingsFrom,
  splitLines,
  type EditorState,
} from './settingsEditor';
import { SensitiveFoldersPicker, unprotected, useSensitiveFolders } from './SensitiveFolders';
import { FolderChooserButton } from './FolderChooserButton';
import { DesktopPreferences } from './DesktopPreferences';

function Card({
  icon: Icon,
  title,
  line,
  children,
}: {
  icon: LucideIcon;
  title: string;
  line: string;
  children: ReactNode;
}) {
  return (
    <section className="panel settings-card">
      <div className="card-head">
        <span className="card-icon" aria-hidden="true">
          <Icon size={18} />
        </span>
        <div>
          <h2>{title}</h2>
          <p className="muted">{line}</p>
        </div>
      </div>
      {children}
    </section>
  );
}

/** A card holding one list of agent identities, one a line, labelled by its title. */
function IdentityListCard({
  icon,
  title,
  line,
  placeholder,
  value,
  onChange,
  note,
}: {
  icon: LucideIcon;
  title: string;
  line: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  note: string;
}) {
  return (
    <Card icon={icon} title={title} line={line}>
      <textarea
        rows={4}
        aria-label={title}
        spellCheck={false}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      <p className="fine-print">{note}</p>
    </Card>
  );
}

/** The two lists of agent identities, edited alike; the page's example names fill the placeholders. */
const IDENTITY_LISTS: { field: 'trusted' | 'blocked'; icon: LucideIcon; title: string; line: string; note: string }[] =
  [
    {
      field: 'trusted',
      icon: Shield,
      title: 'Trusted applications',
      line: 'One agent identity per line: an enrolled integration’s name or a simulated agent.',
      note: 'Trust permits caution-level actions in strict mode. Dangerous and critical actions still require an exception.',
    },
    {
      field: 'blocked',
      icon: ShieldBan,
      title: 'Blocked applications',
      line: 'Block all actions from these identities, real and simulated.',
      note: 'Blocked identities override allow rules and cannot receive an allow decision.',
    },
  ];

const LEVELS: { value: ProtectionLevel; title: string; detail: string }[] = [
  { value: 'balanced', title: 'Balanced', detail: 'Block dangerous and critical actions.' },
  { value: 'strict', title: 'Strict', detail: 'Also block caution actions from untrusted apps.' },
];

export function Settings({ core }: PageProps) {
  const snapshot = core.snapshot;
  // The editor starts from the snapshot present when the page is shown.
  const [editor, setEditor] = useState<EditorState | null>(() => (snapshot ? editorFrom(snapshot.settings) : null));
  const [saved, setSaved] = useState(false);
  const suggested = useSensitiveFolders();
  if (!snapshot || !editor) return null;

  const dirty = hasUnsavedChanges(editor, snapshot.settings);
  const texts = platformTexts();
  const edit = (change: Partial<EditorState>) => setEditor((e) => (e ? { ...e, ...change } : e));

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSaved(false);
    // The folder list is shown as it is sent (blank lines gone), so "Line 3: …" names the third line.
    const tidy = joinLines(splitLines(editor.folders));
    if (tidy !== editor.folders) edit({ folders: tidy });
    const next = await core.run(() => saveSettings(settingsFrom(editor)), NOTICES.save_settings);
    if (next) {
      // Show the lists as stored (trimmed, blank lines gone) so the page is clean again.
      setEditor(editorFrom(next.settings));
      setSaved(true);
    }
  };

  const status = dirty
    ? 'You have unsaved changes.'
    : saved
      ? 'Settings saved on this device.'
      : 'Settings apply to agents’ next requests and to simulations.';

  return (
    <div className="page-stack">
      <form className="settings-form" onSubmit={submit} aria-label="Protection settings">
        <div className="two-columns">
          <Card
            icon={SlidersHorizontal}
            title="Protection level"
            line="Choose how agents’ actions are evaluated, real and simulated."
          >
            <div className="radio-group" role="radiogroup" aria-label="Protection level">
              {LEVELS.map((level) => (
                <label
                  key={level.value}
                  className={editor.level === level.value ? 'radio-choice selected' : 'radio-choice'}
                >
                  <input
                    type="radio"
                    name="protection-level"
                    value={level.value}
                    checked={editor.level === level.value}
                    onChange={() => edit({ level: level.value })}
                  />
                  <span>
                    <strong>{level.title}</strong>
                    <span className="muted">{level.detail}</span>
                  </span>
                </label>
              ))}
            </div>
            <p className="fine-print">
              Exact “Always allow” exceptions can override risk-based blocks. Blocked applications always take
              precedence.
            </p>
          </Card>

          <Card icon={FolderLock} title="Protected folders" line={texts.folderHint}>
            <textarea
              rows={5}
              aria-label="Protected folders"
              spellCheck={false}
              value={editor.folders}
              onChange={(e) => edit({ folders: e.target.value })}
            />
            <FolderChooserButton onChosen={(path) => edit({ folders: appendLine(editor.folders, path) })} />
            <p className="fine-print">
              Demo paths are examples. Configure your financial and personal folders. Built-in secret and system rules
              remain active.
            </p>
          </Card>

          {IDENTITY_LISTS.map(({ field, ...list }) => (
            <IdentityListCard
              key={field}
              {...list}
              placeholder={texts[`${field}Example`]}
              value={editor[field]}
              onChange={(value) => edit({ [field]: value })}
            />
          ))}
        </div>

        <div className="panel bottom-bar">
          <span className={dirty ? 'settings-status dirty' : 'settings-status'} data-testid="settings-status">
            {status}
          </span>
          <button type="submit" className="btn btn-primary" disabled={core.busy || !dirty}>
            <Save size={16} aria-hidden="true" />
            Save settings
          </button>
        </div>
      </form>

      {suggested && suggested.length > 0 && (
        <SensitiveFoldersPicker
          core={core}
          variant="section"
          folders={unprotected(suggested, snapshot.settings.protectedFolders)}
          onSaved={(next, added) =>
            // A clean editor shows the saved list; unsaved edits stay, with the new folders added.
            setEditor((e) =>
              e && !dirty ? editorFrom(next.settings) : e ? { ...e, folders: added.reduce(appendLine, e.folders) } : e,
            )
          }
        />
      )}

      <section className="panel exception-panel" aria-labelledby="exceptions-heading">
        <div>
          <h2 id="exceptions-heading">
            Saved allow exceptions{' '}
            <span className="count-chip" data-testid="allow-rule-count">
              {snapshot.allowRuleCount.toLocaleString()}
            </span>
          </h2>
          <p className="muted">
            Revoke all exact agent/action/resource exceptions. Past event decisions remain in the audit history.
          </p>
        </div>
        <button
          type="button"
          className="btn btn-secondary btn-danger-outline"
          disabled={core.busy || snapshot.allowRuleCount === 0}
          onClick={() => void core.run(clearAllowRules, NOTICES.clear_allow_rules)}
        >
          <Trash2 size={16} aria-hidden="true" />
          Revoke all exceptions
        </button>
      </section>

      <DesktopPreferences />
    </div>
  );
}
