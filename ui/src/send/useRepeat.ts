import { useEffect, useRef } from 'react';
import { minRepeatMs } from './txSettings';

// Runs `step` one interval after the start and then one interval after each step completed,
// while `active`. Any change of `restartOn` (or of the interval) drops the pending wait and
// starts a full interval again; one loop runs at a time. `step` says whether to go on. When
// the component goes away the loop ends: a step under way completes, no further one starts.
export function useRepeat(
  active: boolean,
  intervalMs: number,
  restartOn: readonly unknown[],
  step: () => Promise<boolean>,
): void {
  const stepRef = useRef(step);
  stepRef.current = step;
  useEffect(() => {
    if (!active) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const wait = () => {
      timer = setTimeout(run, Math.max(minRepeatMs, intervalMs));
    };
    const run = async () => {
      const goOn = await stepRef.current();
      if (live && goOn) wait();
    };
    wait();
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The restart list is the caller's; its members are the dependencies.
  }, [active, intervalMs, ...restartOn]); // eslint-disable-line react-hooks/exhaustive-deps
}
