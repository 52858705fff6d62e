import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { I18nProvider } from '../i18n/I18nProvider';
import { PollDialog, type OpenDialog } from './PollDialog';

vi.mock('../bridge/framework', () => ({ setWindowTitle: vi.fn(() => Promise.resolve()) }));

beforeEach(() => {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function open(dialog: OpenDialog, base1 = false) {
  const onClose = vi.fn();
  const onWrite = vi.fn(() => Promise.resolve(null));
  const onRead = vi.fn(() => Promise.resolve({ function: 23, address: 0, bits: null, registers: [10, 20, 30] }));
  render(
    <StrictMode>
      <I18nProvider>
        <PollDialog dialog={dialog} base1={base1} slave={7} onClose={onClose} onWrite={onWrite} onRead={onRead} />
      </I18nProvider>
    </StrictMode>,
  );
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const error = () => document.querySelector('.modal .error-text')!.textContent;
  return { onClose, onWrite, onRead, field, error, write: () => userEvent.click(screen.getByRole('button', { name: 'Write' })) };
}

async function retype(input: HTMLInputElement, text: string) {
  await userEvent.clear(input);
  if (text !== '') await userEvent.type(input, text);
}

describe('mask write', () => {
  test('sends the two masks with function 22 at the zero-based address, then closes', async () => {
    const d = open({ kind: 'mask', address: 9 }, true);
    expect(screen.getByRole('heading').textContent).toBe('Mask write 22');
    expect(d.field('Address').value).toBe('10');
    await retype(d.field('AND'), '0xFF00');
    await retype(d.field('OR'), '0x0012');
    await d.write();
    expect(d.onWrite).toHaveBeenCalledWith({ slave: 7, function: 22, address: 9, coils: [], registers: [65280, 18] });
    expect(d.onClose).toHaveBeenCalled();
  });

  test.each(['65536', '-1', 'abc', ''])('an AND mask of %j is refused and nothing is sent', async (text) => {
    const d = open({ kind: 'mask', address: 0 });
    await retype(d.field('AND'), text);
    await d.write();
    expect(d.onWrite).not.toHaveBeenCalled();
    expect(d.error()).toBe('Invalid value');
  });

  test('a device whose start lies below 0 opens at the first address and sends 0', async () => {
    const d = open({ kind: 'mask', address: -1 }, true);
    expect(d.field('Address').value).toBe('1');
    await d.write();
    expect(d.onWrite).toHaveBeenCalledWith(expect.objectContaining({ address: 0, registers: [65535, 0] }));
  });

  test('a failed write stays open with the translated error', async () => {
    const d = open({ kind: 'mask', address: 0 });
    d.onWrite.mockImplementationOnce(() => Promise.reject('从站异常: IllegalDataAddress'));
    await d.write();
    expect(d.onClose).not.toHaveBeenCalled();
    expect(d.error()).toBe('Slave exception: IllegalDataAddress');
  });
});

describe('read/write', () => {
  test('opens at the first address of the numbering and sends zero-based addresses', async () => {
    const d = open({ kind: 'rw' }, true);
    expect([d.field('Read address').value, d.field('Write address').value, d.field('Quantity').value]).toEqual(['1', '1', '1']);
    await retype(d.field('Quantity'), '3');
    await retype(d.field('Registers to write'), '5, 0x10');
    await d.write();
    expect(d.onRead).toHaveBeenCalledWith({
      slave: 7, function: 23, address: 0, quantity: 3, log: true, writeAddress: 0, writeRegisters: [5, 16],
    });
    expect(document.querySelector('.summary')!.textContent).toBe('10, 20, 30');
    expect(d.onClose).not.toHaveBeenCalled();
  });

  test('opens at 0 without base1', () => {
    const d = open({ kind: 'rw' });
    expect(d.field('Read address').value).toBe('0');
  });

  test.each([
    [' , ，', 'Enter register values'],
    ['1, 70000, x', 'Invalid register value: 70000'],
  ])('a register text of %j sends nothing and shows %j', async (text, shown) => {
    const d = open({ kind: 'rw' });
    await retype(d.field('Registers to write'), text);
    await d.write();
    expect(d.onRead).not.toHaveBeenCalled();
    expect(d.error()).toBe(shown);
  });

  test('a failed read/write keeps the earlier summary and shows the error', async () => {
    const d = open({ kind: 'rw' });
    await d.write();
    d.onRead.mockImplementationOnce(() => Promise.reject('超时'));
    await d.write();
    expect(document.querySelector('.summary')!.textContent).toBe('10, 20, 30');
    expect(d.error()).toBe('Timed out');
  });

  test('number fields clamp and round what is typed, showing it only while focused', async () => {
    const d = open({ kind: 'rw' }, true);
    const quantity = d.field('Quantity');
    await retype(quantity, '300');
    expect(quantity.value).toBe('300');
    await retype(d.field('Read address'), '');
    await retype(d.field('Write address'), '2.6');
    await d.write();
    expect(quantity.value).toBe('125');
    expect(d.field('Read address').value).toBe('1');
    expect(d.onRead).toHaveBeenCalledWith(expect.objectContaining({ quantity: 125, address: 0, writeAddress: 2 }));
  });
});

test('a press on the backdrop closes; a press inside the box does not', () => {
  const d = open({ kind: 'rw' });
  fireEvent.mouseDown(document.querySelector('.modal')!);
  expect(d.onClose).not.toHaveBeenCalled();
  fireEvent.mouseDown(document.querySelector('.modal-backdrop')!);
  expect(d.onClose).toHaveBeenCalledTimes(1);
  fireEvent.click(screen.getByRole('button', { name: 'Close' }));
  expect(d.onClose).toHaveBeenCalledTimes(2);
});
