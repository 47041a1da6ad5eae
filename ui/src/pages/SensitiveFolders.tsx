// The sensitive folders found on this computer (keys, credentials, documents), each with a
// checkbox, added to the protected folders with one click. Shown as a first-run card on Home and
// as a section of Settings.
import { useEffect, useState } from 'react';
import { FolderLock } from 'lucide-react';
import { NOTICES, listSensitiveFolders, saveSettings } from '../frame/bridge';
import type { CoreApi } from '../frame/useCore';
import type { Snapshot } from '../frame/types';
import type { SuggestedFolder } from '../frame/liveTypes';

/** The suggestions not yet protected (compared without trailing separators). */
export function unprotected(suggestions: readonly SuggestedFolder[], protectedFolders: readonly string[]) {
  const key = (path: string) => path.replace(/\/+$/, '');
  const saved = new Set(protectedFolders.map(key));
  return suggestions.filter((folder) => !saved.has(key(folder.path)));
}

/** Reads the suggestions once per mount; null while loading or when they cannot be read. */
export function useSensitiveFolders(): SuggestedFolder[] | null {
  const [folders, setFolders] = useState<SuggestedFolder[] | null>(null);
  useEffect(() => {
    let live = true;
    listSensitiveFolders().then(
      (found) => {
        if (live) setFolders(Array.isArray(found) ? found : []);
      },
      () => {
        // Outside the desktop, or no home folder: there is nothing to suggest.
        if (live) setFolders([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return folders;
}

interface Props {
  core: CoreApi;
  /** The suggestions still open (not yet protected). */
  folders: SuggestedFolder[];
  variant: 'card' | 'section';
  /** Called with the new snapshot after the folders were saved. */
  onSaved?(snapshot: Snapshot, added: string[]): void;
  onDismiss?(): void;
}

export function SensitiveFoldersPicker({ core, folders, variant, onSaved, onDismiss }: Props) {
  // Every folder starts ticked: they are the places agents should ask about.
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(new Set());
  const chosen = folders.filter((folder) => !unticked.has(folder.path));
  const headingId = `sensitive-heading-${variant}`;

  const toggle = (path: string) =>
    setUnticked((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  const protect = async () => {
    const settings = core.snapshot?.settings;
    if (!settings || chosen.length === 0) return;
    const added = chosen.map((folder) => folder.path);
    const next = await core.run(
      () => saveSettings({ ...settings, protectedFolders: [...settings.protectedFolders, ...added] }),
      NOTICES.save_settings,
    );
    if (next) onSaved?.(next, added);
  };

  return (
    <section
      className={variant === 'card' ? 'panel sensitive-folders sensitive-card' : 'panel sensitive-folders'}
      aria-labelledby={headingId}
      data-testid={`sensitive-folders-${variant}`}
    >
      <div className="card-head">
        <span className="card-icon" aria-hidden="true">
          <FolderLock size={18} />
        </span>
        <div>
          <h2 id={headingId}>
            {variant === 'card' ? 'Protect the folders that matter' : 'Sensitive folders on this computer'}
          </h2>
          <p className="muted">
            These folders hold keys, credentials or documents. Agents that ask before acting will need your approval to
            touch what you protect.
          </p>
        </div>
      </div>
      {folders.length === 0 ? (
        <p className="fine" data-testid="sensitive-none">
          Every sensitive folder found on this computer is already protected.
        </p>
      ) : (
        <>
          <ul className="sensitive-list">
            {folders.map((folder) => (
              <li key={folder.path}>
                <label className="sensitive-choice">
                  <input
                    type="checkbox"
                    checked={!unticked.has(folder.path)}
                    onChange={() => toggle(folder.path)}
                    data-testid="sensitive-folder"
                    value={folder.path}
                  />
                  <span>
                    <strong>{folder.label}</strong>
                    <span className="mono">{folder.path}</span>
                  </span>
                </label>
              </li>
            ))}
          </ul>
          <div className="sensitive-actions">
            <button
              type="button"
              className="btn btn-primary"
              data-testid="sensitive-protect"
              disabled={core.busy || !core.snapshot || chosen.length === 0}
              onClick={() => void protect()}
            >
              {chosen.length === 1 ? 'Protect 1 folder' : `Protect ${chosen.length} folders`}
            </button>
            {onDismiss && (
              <button type="button" className="btn btn-secondary" onClick={onDismiss}>
                Not now
              </button>
            )}
          </div>
        </>
      )}
    </section>
  );
}
