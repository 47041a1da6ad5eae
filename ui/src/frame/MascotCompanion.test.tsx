import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { MascotCompanion } from './MascotCompanion';
import { PuppyVoice } from './puppyTone';

// jsdom has no Web Audio; this records what the tone schedules on its parameters.
class RecordingParam {
  events: [string, number, number][] = [];
  setValueAtTime(v: number, t: number) {
    this.events.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.events.push(['linear', v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.events.push(['exp', v, t]);
  }
}

class RecordingContext {
  state: AudioContextState = 'suspended';
  currentTime = 2;
  destination = {};
  oscillators: { type: string; frequency: RecordingParam; started: number; stopped: number }[] = [];
  gains: RecordingParam[] = [];
  closed = false;
  constructor(private readonly canRun = true) {}
  async resume() {
    if (this.canRun) this.state = 'running';
  }
  async close() {
    this.state = 'closed';
    this.closed = true;
  }
  createOscillator() {
    const osc = {
      type: 'sine',
      frequency: new RecordingParam(),
      started: -1,
      stopped: -1,
      connect() {},
      start(t: number) {
        osc.started = t;
      },
      stop(t: number) {
        osc.stopped = t;
      },
    };
    this.oscillators.push(osc);
    return osc;
  }
  createGain() {
    const gain = new RecordingParam();
    this.gains.push(gain);
    return { gain, connect() {} };
  }
}

const asContext = (c: RecordingContext) => () => c as unknown as AudioContext;

describe('puppy voice', () => {
  it('schedules the triangle tone exactly and spaces sounds by 30 seconds', async () => {
    const ctx = new RecordingContext();
    let now = 1_000_000;
    const voice = new PuppyVoice(asContext(ctx), () => now);
    expect(voice.play()).toBe(false); // not started yet
    expect(await voice.start()).toBe(true);
    expect(voice.play()).toBe(true);
    const [osc] = ctx.oscillators;
    expect(osc.type).toBe('triangle');
    expect(osc.frequency.events).toEqual([
      ['set', 125, 2],
      ['exp', 80, 2.35],
      ['linear', 110, 2.55],
    ]);
    expect(ctx.gains[0].events).toEqual([
      ['set', 0, 2],
      ['linear', 0.055, 2.08],
      ['linear', 0, 2.65],
    ]);
    expect([osc.started, osc.stopped]).toEqual([2, 2.7]);

    now += 29_999;
    expect(voice.play()).toBe(false);
    now += 1;
    expect(voice.play()).toBe(true);
    expect(ctx.oscillators).toHaveLength(2);
    voice.close();
    expect(ctx.closed).toBe(true);
  });
});

describe('mascot companion', () => {
  it('toggles the animation with the right labels and honours alert-pending', async () => {
    const { rerender } = render(<MascotCompanion />);
    const button = screen.getByRole('button', { name: 'Pause puppy animation' });
    expect(button.getAttribute('title')).toBe('Let the puppy rest');
    expect(screen.getByAltText('KORVANE robot puppy').className).toContain('idle');
    await userEvent.click(button);
    expect(button.getAttribute('aria-label')).toBe('Resume puppy animation');
    expect(button.getAttribute('title')).toBe('Let the puppy play');
    expect(screen.getByAltText('KORVANE robot puppy').className).not.toContain('idle');
    await userEvent.click(button);
    rerender(<MascotCompanion alertPending />);
    expect(screen.getByAltText('KORVANE robot puppy').className).not.toContain('idle');
  });

  it('plays once when enabled, again when an alert arrives later, and never while hidden', async () => {
    const ctx = new RecordingContext();
    const now = vi.spyOn(Date, 'now').mockReturnValue(0);
    const { rerender } = render(<MascotCompanion makeAudioContext={asContext(ctx)} />);
    await userEvent.click(screen.getByRole('button', { name: 'Enable gentle alerts' }));
    expect(screen.getByRole('button', { name: 'Mute puppy' })).toBeTruthy();
    expect(ctx.oscillators).toHaveLength(1);

    rerender(<MascotCompanion alertPending makeAudioContext={asContext(ctx)} />);
    expect(ctx.oscillators).toHaveLength(1); // within 30 s of the last sound
    rerender(<MascotCompanion makeAudioContext={asContext(ctx)} />);
    now.mockReturnValue(31_000);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    rerender(<MascotCompanion alertPending makeAudioContext={asContext(ctx)} />);
    expect(ctx.oscillators).toHaveLength(1);
    rerender(<MascotCompanion makeAudioContext={asContext(ctx)} />);
    visibility.mockReturnValue('visible');
    rerender(<MascotCompanion alertPending makeAudioContext={asContext(ctx)} />);
    expect(ctx.oscillators).toHaveLength(2);
  });

  it('reports when sound cannot start', async () => {
    render(<MascotCompanion makeAudioContext={asContext(new RecordingContext(false))} />);
    await act(() => userEvent.click(screen.getByRole('button', { name: 'Enable gentle alerts' })));
    expect(screen.getByText('Sound unavailable. Visual alerts still work.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Enable gentle alerts' })).toBeTruthy();
  });
});
