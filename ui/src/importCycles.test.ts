import { describe, expect, it } from 'vitest';

// Every module of the page, read as it stands.
const sources = import.meta.glob<string>('./**/*.{ts,tsx}', { eager: true, query: '?raw', import: 'default' });

// Static, re-exporting, side-effect and dynamic imports alike; a mocked path is no import.
const importPattern = /\b(?:from|import)\s*\(?\s*['"](\.\.?\/[^'"]+)['"]/g;

function resolve(from: string, specifier: string): string | null {
  const base = new URL(specifier, new URL(from, 'file:///root/')).pathname.replace('/root/', './');
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((path) => path in sources) ?? null;
}

const graph = new Map(
  Object.entries(sources).map(([path, source]) => [
    path,
    [...source.matchAll(importPattern)].flatMap((m) => resolve(path, m[1]!) ?? []),
  ]),
);

function findCycles(): string[] {
  const cycles: string[] = [];
  const done = new Set<string>();
  const onPath: string[] = [];
  const visit = (path: string) => {
    onPath.push(path);
    for (const next of graph.get(path)!) {
      const at = onPath.indexOf(next);
      if (at >= 0) cycles.push([...onPath.slice(at), next].join(' -> '));
      else if (!done.has(next)) visit(next);
    }
    onPath.pop();
    done.add(path);
  };
  for (const path of graph.keys()) if (!done.has(path)) visit(path);
  return cycles;
}

describe('module imports', () => {
  it('are read from the sources', () => {
    expect(graph.get('./app/App.tsx')).toContain('./app/SessionView.tsx');
    expect(graph.get('./app/App.tsx')).toContain('./sessions/kinds.ts');
  });

  // A type shared by a component and the one that renders it lives in a module both import.
  it('run one way: no module reaches itself', () => {
    expect(findCycles()).toEqual([]);
  });
});
