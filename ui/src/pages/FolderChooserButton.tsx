// "Choose folder…": opens the desktop's own folder chooser and hands back the chosen path.
import { useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { chooseFolder } from '../frame/bridge';

export function FolderChooserButton({ onChosen }: { onChosen(path: string): void }) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState('');
  const choose = async () => {
    if (open) return;
    setOpen(true);
    setError('');
    try {
      const path = await chooseFolder();
      if (path) onChosen(path);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setOpen(false);
    }
  };
  return (
    <div className="folder-chooser">
      <button
        type="button"
        className="btn btn-secondary"
        data-testid="choose-folder"
        disabled={open}
        onClick={() => void choose()}
      >
        <FolderOpen size={16} aria-hidden="true" />
        {open ? 'Choosing…' : 'Choose folder…'}
      </button>
      {error && (
        <p className="fine error-text" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
