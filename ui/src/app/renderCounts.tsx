// Counts the renders of page components in tests: a module mock puts a counting wrapper in the
// place of a component, memoised exactly when the real one is, so the counts are the real
// component's own renders.
import { memo, type ComponentType, type FunctionComponent } from 'react';

export const renderCounts = new Map<string, number>();

interface Memoised<P> {
  type: FunctionComponent<P>;
  compare?: ((a: P, b: P) => boolean) | null;
}

export function counted<P extends object>(name: string, component: ComponentType<P>): ComponentType<P> {
  const memoised = typeof component === 'object' ? (component as unknown as Memoised<P>) : null;
  const inner = memoised ? memoised.type : (component as FunctionComponent<P>);
  const Counting = (props: P) => {
    renderCounts.set(name, (renderCounts.get(name) ?? 0) + 1);
    return inner(props);
  };
  return memoised ? memo(Counting, memoised.compare ?? undefined) : Counting;
}

export function countsOf(names: readonly string[]): Record<string, number> {
  return Object.fromEntries(names.map((n) => [n, renderCounts.get(n) ?? 0]));
}
