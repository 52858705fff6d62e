import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderPage } from '../frames/testing';
import { HistoryPane } from './HistoryPane';
import { readHistory, type HistoryEntry } from './history';

afterEach(cleanup);

function Harness({ initial, onPick }: { initial: HistoryEntry[]; onPick: (e: HistoryEntry) => void }) {
  const [history, setHistory] = useState(initial);
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState(true);
  return (
    <HistoryPane
      history={history}
      onClear={() => setHistory([])}
      search={search}
      onSearch={setSearch}
      onPick={onPick}
      open={open}
      onOpen={setOpen}
    />
  );
}

const entries = readHistory([
  { id: '1', ts: '10:00:02', mode: 'hex', payload: '01 03', count: 3, direction: 'rx' },
  { id: '2', ts: '10:00:01', mode: 'ascii', payload: 'AT+GMR', count: 1, direction: 'tx' },
]);
const lines = () => Array.from(document.querySelectorAll('.history-item')).map((e) => e.textContent);

describe('HistoryPane', () => {
  it('lists entries newest first with arrow, mark, count and time, and picks one', () => {
    const onPick = vi.fn();
    renderPage(<Harness initial={entries} onPick={onPick} />);
    expect(lines()).toEqual(['←HEX01 03 ×310:00:02', '→ABAT+GMR10:00:01']);
    expect(screen.getByText('2 items')).toBeTruthy();
    fireEvent.click(document.querySelector('.history-item.tx')!);
    expect(onPick).toHaveBeenCalledWith(entries[1]);
  });

  it.each([
    ['a long payload', 'line 0000000001 '.repeat(128), `${'line 0000000001 '.repeat(4)}… ×2`],
    ['a cut through a surrogate pair', `${'a'.repeat(63)}😀 and more`, `${'a'.repeat(63)}… ×2`],
    ['a payload that fits', 'x'.repeat(64), `${'x'.repeat(64)} ×2`],
  ])('lays out only the start of %s, marked as cut, and keeps the whole one in the tooltip', (_, payload, line) => {
    const [entry] = readHistory([{ id: 'l', ts: '10:00:03', mode: 'ascii', payload, count: 2, direction: 'rx' }]);
    renderPage(<Harness initial={[entry!]} onPick={() => {}} />);
    const item = document.querySelector('.history-item')!;
    expect(item.querySelector('.line')!.textContent).toBe(line);
    expect(item.getAttribute('title')).toBe(payload);
  });

  it.each([
    ['hex', ['←HEX01 03 ×310:00:02'], null],
    ['gmr', ['→ABAT+GMR10:00:01'], null],
    ['nothing like it', [], 'No matching entries'],
  ])('searching %j', (search, listed, placeholder) => {
    renderPage(<Harness initial={entries} onPick={() => {}} />);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: search } });
    expect(lines()).toEqual(listed);
    expect(document.querySelector('.history-empty')?.textContent ?? null).toBe(placeholder);
    expect(screen.getByText('2 items')).toBeTruthy();
  });

  it('draws the entries in view of a full history, and the oldest once scrolled to the end', () => {
    const full = readHistory(
      Array.from({ length: 200 }, (_, i) => ({ id: `e${i}`, ts: '10:00:00', mode: 'ascii', payload: `p${i}`, count: 1, direction: 'rx' })),
    );
    renderPage(<Harness initial={full} onPick={() => {}} />);
    const drawn = () => Array.from(document.querySelectorAll('.history-item .line')).map((e) => e.textContent);
    expect(drawn().length).toBeLessThan(60);
    expect(drawn().slice(0, 3)).toEqual(['p0', 'p1', 'p2']);
    expect(screen.getByText('200 items')).toBeTruthy();
    const list = document.querySelector('.history-list')!;
    act(() => {
      list.scrollTop = 200 * 32;
      list.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toContain('p199');
    expect(drawn()).not.toContain('p0');
  });

  it('clears without asking, then offers nothing to clear; folds to a rail and back', () => {
    renderPage(<Harness initial={entries} onPick={() => {}} />);
    const list = document.querySelector('.history-list');
    fireEvent.click(screen.getByRole('button', { name: 'Clear history' }));
    expect(document.querySelector('.history-empty')!.textContent).toBe('No history yet');
    // The list itself stays: the first entries of a flood must not have to set it up anew.
    expect(document.querySelector('.history-list')).toBe(list);
    expect(lines()).toEqual([]);
    expect((screen.getByRole('button', { name: 'Clear history' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse right pane' }));
    expect(document.querySelector('.history')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Expand right pane' }));
    expect(document.querySelector('.history')).not.toBeNull();
  });
});
