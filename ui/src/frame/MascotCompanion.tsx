// The robot puppy companion: an animated patrol image the user can pause, and an optional
// gentle sound when something starts waiting for the user (alertPending turns true).
import { useEffect, useRef, useState } from 'react';
import { Volume2, VolumeX } from 'lucide-react';
import patrol from '../assets/display/korvane-puppy-patrol-v1.png';
import { PuppyVoice } from './puppyTone';

export interface MascotCompanionProps {
  alertPending?: boolean;
  /** Audio output factory; the browser's AudioContext unless replaced. */
  makeAudioContext?: () => AudioContext;
}

export function MascotCompanion({ alertPending = false, makeAudioContext }: MascotCompanionProps) {
  const [paused, setPaused] = useState(false);
  const [soundEnabled, setSoundEnabled] = useState(false);
  const [soundFailed, setSoundFailed] = useState(false);
  const voice = useRef<PuppyVoice | null>(null);
  const previousAlert = useRef(alertPending);

  if (!voice.current) voice.current = new PuppyVoice(makeAudioContext);

  useEffect(() => {
    const v = voice.current;
    return () => v?.close();
  }, []);

  useEffect(() => {
    const rose = alertPending && !previousAlert.current;
    previousAlert.current = alertPending;
    if (rose && soundEnabled && document.visibilityState === 'visible') voice.current?.play();
  }, [alertPending, soundEnabled]);

  const toggleSound = async () => {
    if (soundEnabled) {
      setSoundEnabled(false);
      return;
    }
    const v = voice.current!;
    const started = await v.start();
    if (!started) {
      setSoundFailed(true);
      return;
    }
    setSoundEnabled(true);
    setSoundFailed(false);
    v.play();
  };

  const animated = !paused && !alertPending;
  return (
    <div className="mascot" data-testid="mascot">
      <button
        type="button"
        className="mascot-button"
        aria-label={paused ? 'Resume puppy animation' : 'Pause puppy animation'}
        title={paused ? 'Let the puppy play' : 'Let the puppy rest'}
        onClick={() => setPaused((p) => !p)}
      >
        <img
          src={patrol}
          alt="KORVANE robot puppy"
          width={342}
          height={228}
          decoding="async"
          className={animated ? 'mascot-image idle' : 'mascot-image'}
        />
      </button>
      <button type="button" className="chip-button" onClick={() => void toggleSound()}>
        {soundEnabled ? <VolumeX size={14} aria-hidden="true" /> : <Volume2 size={14} aria-hidden="true" />}
        {soundEnabled ? 'Mute puppy' : 'Enable gentle alerts'}
      </button>
      {soundFailed && (
        <p className="mascot-status" role="status">
          Sound unavailable. Visual alerts still work.
        </p>
      )}
    </div>
  );
}
