// The puppy's gentle alert: a short low triangle-wave "woof" played at most once every 30 seconds.

export const TONE_SPACING_MS = 30_000;

/** Schedules the tone on a running audio context. */
export function scheduleTone(ctx: BaseAudioContext): void {
  const t = ctx.currentTime;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'triangle';
  osc.frequency.setValueAtTime(125, t);
  osc.frequency.exponentialRampToValueAtTime(80, t + 0.35);
  osc.frequency.linearRampToValueAtTime(110, t + 0.55);
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(0.055, t + 0.08);
  gain.gain.linearRampToValueAtTime(0, t + 0.65);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(t);
  osc.stop(t + 0.7);
}

/**
 * Owns one audio output and the spacing between sounds.
 * `now` is injectable so the spacing can be tested without waiting.
 */
export class PuppyVoice {
  private ctx: AudioContext | null = null;
  private lastPlayed = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly makeContext: () => AudioContext = () => new AudioContext(),
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Creates or resumes the output; resolves false when audio cannot start. */
  async start(): Promise<boolean> {
    try {
      if (!this.ctx || this.ctx.state === 'closed') this.ctx = this.makeContext();
      if (this.ctx.state !== 'running') await this.ctx.resume();
      return this.ctx.state === 'running';
    } catch {
      return false;
    }
  }

  /** Plays the tone if the output runs and the last sound is at least 30 seconds old. */
  play(): boolean {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== 'running') return false;
    const now = this.now();
    if (now - this.lastPlayed < TONE_SPACING_MS) return false;
    this.lastPlayed = now;
    scheduleTone(ctx);
    return true;
  }

  close(): void {
    const ctx = this.ctx;
    this.ctx = null;
    if (ctx && ctx.state !== 'closed') void ctx.close().catch(() => undefined);
  }
}
