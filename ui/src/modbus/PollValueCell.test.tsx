import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';

import { PollValueCell } from './PollValueCell';

afterEach(cleanup);

function cell(value: string, editable = true) {
  const onCommit = vi.fn();
  const ui = (v: string, e: boolean) => (
    <StrictMode>
      <PollValueCell value={v} editable={e} onCommit={onCommit} />
      <button type="button">elsewhere</button>
    </StrictMode>
  );
  const view = render(ui(value, editable));
  return {
    onCommit,
    input: screen.getByRole('textbox') as HTMLInputElement,
    update: (v: string, e = editable) => view.rerender(ui(v, e)),
  };
}

describe('PollValueCell', () => {
  test('shows the value, an empty field for a missing one, and follows new values', () => {
    const c = cell('\u2014');
    expect(c.input.value).toBe('');
    expect(c.input.placeholder).toBe('\u2014');
    expect(c.input).toHaveProperty('className', 'poll-value');
    c.update('17');
    expect(c.input.value).toBe('17');
  });

  test('Enter commits the text as typed; new values do not disturb the edit', async () => {
    const user = userEvent.setup();
    const c = cell('17');
    await user.click(c.input);
    await user.clear(c.input);
    await user.type(c.input, ' 42 ');
    c.update('18');
    expect(c.input.value).toBe(' 42 ');
    await user.keyboard('{Enter}');
    expect(c.onCommit).toHaveBeenCalledTimes(1);
    expect(c.onCommit).toHaveBeenCalledWith(' 42 ');
    expect(document.activeElement).not.toBe(c.input);
    expect(c.input.value).toBe('18');
  });

  test('Escape puts the current value back and commits nothing', async () => {
    const user = userEvent.setup();
    const c = cell('17');
    await user.click(c.input);
    await user.type(c.input, '5');
    c.update('19');
    await user.keyboard('{Escape}');
    expect(c.onCommit).not.toHaveBeenCalled();
    expect(document.activeElement).not.toBe(c.input);
    expect(c.input.value).toBe('19');
  });

  test('leaving the field by a click elsewhere commits a changed edit', async () => {
    const user = userEvent.setup();
    const c = cell('17');
    await user.click(c.input);
    await user.type(c.input, '0');
    await user.click(screen.getByText('elsewhere'));
    expect(c.onCommit).toHaveBeenCalledWith('170');
  });

  test('an edit left as it began sends nothing, even when the device changed the value meanwhile', async () => {
    const user = userEvent.setup();
    const c = cell('17');
    await user.click(c.input);
    c.update('25');
    await user.click(screen.getByText('elsewhere'));
    await user.click(c.input);
    await user.type(c.input, '1{Backspace}');
    await user.keyboard('{Enter}');
    expect(c.onCommit).not.toHaveBeenCalled();
    expect(c.input.value).toBe('25');
  });

  test('is disabled while not editable', () => {
    const c = cell('1', false);
    expect(c.input.disabled).toBe(true);
    c.update('1', true);
    expect(c.input.disabled).toBe(false);
  });
});
