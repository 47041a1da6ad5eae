// Drives the handshake's tick: one at once, then a try every 2500 ms. A try while a tick runs is
// skipped; an explicit request while one runs is remembered and run right after it.
export const TICK_INTERVAL_MS = 2500;

export interface SchedulerOptions {
  tick(): Promise<void>;
  /** Whether ticking is allowed right now (the phone pauses while hidden or suspended). */
  allowed(): boolean;
  /** Called when a tick throws. */
  onFailure(): void;
  /** Called after every tick. */
  onSettled?(): void;
}

export class TickScheduler {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private again = false;
  private stopped = true;

  constructor(private readonly options: SchedulerOptions) {}

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.timer = setInterval(() => this.attempt(), TICK_INTERVAL_MS);
    this.request();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Ticks now, or right after the running tick. */
  request(): void {
    if (this.running) {
      this.again = true;
      return;
    }
    this.attempt();
  }

  private attempt(): void {
    if (this.stopped || this.running || !this.options.allowed()) return;
    this.running = true;
    void this.options
      .tick()
      .catch(() => this.options.onFailure())
      .finally(() => {
        this.running = false;
        this.options.onSettled?.();
        if (this.again) {
          this.again = false;
          this.attempt();
        }
      });
  }
}
