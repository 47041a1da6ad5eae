// Entry point of the interface bundle: a small first chunk that asks the core for the first
// snapshots at once, then loads the window (boot.tsx) as a second chunk, so that the core works
// while React and the frame are fetched, parsed and rendered.
import { sendEarlyReads } from './frame/earlyReads';

sendEarlyReads();
void import('./boot');
