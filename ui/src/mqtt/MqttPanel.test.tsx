import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderPage } from '../frames/testing';
import type { Subscription } from '../sessions/tabs';
import { MqttPanel, type MqttPanelProps } from './MqttPanel';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function panel(overrides: Partial<MqttPanelProps> = {}) {
  const props: MqttPanelProps = {
    connected: true,
    subscriptions: [],
    onSubscribe: vi.fn(() => Promise.resolve()),
    onUnsubscribe: vi.fn(() => Promise.resolve()),
    onPublish: vi.fn(() => Promise.resolve(null)),
    ...overrides,
  };
  const view = renderPage(<MqttPanel {...props} />);
  return { props, view, rerender: (next: Partial<MqttPanelProps>) => view.rerender(<MqttPanel {...props} {...next} />) };
}

const errorLine = () => document.querySelector('.error-text')!.textContent;
const button = (name: string) => screen.getByRole('button', { name });
const payloadArea = () => document.querySelector('.mqtt textarea') as HTMLTextAreaElement;

describe('MqttPanel', () => {
  it('sends the QoS as a number with the topic, retain, mode and payload as they stand', async () => {
    const user = userEvent.setup();
    const { props } = panel();
    const topic = screen.getByLabelText('Topic');
    await user.clear(topic);
    await user.type(topic, ' a/# ');
    await user.selectOptions(screen.getByLabelText('QoS'), '2');
    await user.click(button('Subscribe'));
    expect(props.onSubscribe).toHaveBeenCalledWith(' a/# ', 2);

    await user.selectOptions(screen.getByLabelText('QoS'), '1');
    await user.selectOptions(screen.getByLabelText('Payload'), 'hex');
    await user.click(screen.getByLabelText('Retain'));
    await user.type(payloadArea(), '01 02');
    await user.click(button('Publish'));
    expect(props.onPublish).toHaveBeenCalledWith(' a/# ', 1, true, 'hex', '01 02');
    // Strict: the select's text "1" would not be equal to the number.
    expect(typeof vi.mocked(props.onPublish).mock.calls[0]![1]).toBe('number');
  });

  it('starts from its defaults, and the payload placeholder follows the mode', async () => {
    const user = userEvent.setup();
    panel();
    expect((screen.getByLabelText('Topic') as HTMLInputElement).value).toBe('quillmoor/topic');
    expect((screen.getByLabelText('QoS') as HTMLSelectElement).value).toBe('0');
    expect((screen.getByLabelText('Retain') as HTMLInputElement).checked).toBe(false);
    expect(payloadArea().value).toBe('');
    expect(payloadArea().placeholder).toBe('Message');
    await user.selectOptions(screen.getByLabelText('Payload'), 'hex');
    expect(payloadArea().placeholder).toBe('01 02 03');
    expect(screen.getByRole('option', { name: 'Text' })).toBeTruthy();
  });

  it('lists the subscriptions as text, each with its QoS and its own unsubscribe', async () => {
    const user = userEvent.setup();
    const subs: Subscription[] = [
      { topic: 'a/b', qos: 2 },
      { topic: '<b>x</b>', qos: 0 },
      { topic: 'a/b ', qos: 1 },
    ];
    const { props, rerender } = panel({ subscriptions: [] });
    expect(document.querySelector('.profile-list')!.textContent).toBe('No subscriptions');
    rerender({ subscriptions: subs });
    const rows = [...document.querySelectorAll('.profile-list .profile-row')];
    expect(rows.map((r) => r.firstElementChild!.textContent)).toEqual(['a/b QoS 2', '<b>x</b> QoS 0', 'a/b  QoS 1']);
    expect(document.querySelector('.profile-row b')).toBeNull();
    expect(document.querySelector('.profile-list > .summary')).toBeNull();
    await user.click(rows[2]!.querySelector('button')!);
    expect(props.onUnsubscribe).toHaveBeenCalledWith('a/b ');
  });

  it('offers its three kinds of buttons only while connected, its fields always', () => {
    const { rerender } = panel({ connected: false, subscriptions: [{ topic: 't', qos: 0 }] });
    const buttons = () => ['Subscribe', 'Unsubscribe', 'Publish'].map((name) => button(name).hasAttribute('disabled'));
    expect(buttons()).toEqual([true, true, true]);
    const fields = [screen.getByLabelText('Topic'), screen.getByLabelText('QoS'), screen.getByLabelText('Payload'), screen.getByLabelText('Retain'), payloadArea()];
    expect(fields.map((f) => f.hasAttribute('disabled'))).toEqual([false, false, false, false, false]);
    rerender({ connected: true });
    expect(buttons()).toEqual([false, false, false]);
  });

  type Step = ['subscribe' | 'unsubscribe' | 'publish', unknown];
  const ok = null;
  it.each<[string, Step[], string]>([
    ['a refused subscribe shows the translated refusal', [['subscribe', '主题不能为空']], 'Topic cannot be empty'],
    ['a later subscribe clears it', [['subscribe', '主题不能为空'], ['subscribe', ok]], ''],
    ['a later publish clears it', [['subscribe', '主题不能为空'], ['publish', ok]], ''],
    ['a successful unsubscribe leaves it', [['publish', '发送内容为空'], ['unsubscribe', ok]], 'Nothing to send'],
    ['a failed unsubscribe shows its own', [['unsubscribe', '会话未连接']], 'Session is not connected'],
    ['a later failure replaces it', [['subscribe', '主题不能为空'], ['publish', new Error('err.noSession')]], 'No session'],
    ['an unknown text is shown as it came', [['publish', 'Failed to send mqtt requests to eventloop']], 'Failed to send mqtt requests to eventloop'],
    ['a failure without a text is the page’s own', [['subscribe', new Error('')]], 'The operation failed'],
  ])('error line: %s', async (_, steps, shown) => {
    const user = userEvent.setup();
    const outcome = (value: unknown) => (value === ok ? Promise.resolve(null) : Promise.reject(value));
    const queue = [...steps];
    const next = () => outcome(queue.shift()![1]);
    panel({
      subscriptions: [{ topic: 't', qos: 0 }],
      onSubscribe: vi.fn(() => next().then(() => {})),
      onUnsubscribe: vi.fn(() => next().then(() => {})),
      onPublish: vi.fn(next),
    });
    for (const [action] of steps) {
      await user.click(button(action === 'subscribe' ? 'Subscribe' : action === 'publish' ? 'Publish' : 'Unsubscribe'));
    }
    expect(queue).toEqual([]);
    expect(errorLine()).toBe(shown);
  });

  it('the line tells how the operation that finished last went, whatever the order of the clicks', async () => {
    let answerSubscribe: () => void = () => {};
    panel({
      onSubscribe: vi.fn(() => new Promise<void>((done) => (answerSubscribe = done))),
      onPublish: vi.fn(() => Promise.reject('发送内容为空')),
    });
    fireEvent.click(button('Subscribe'));
    await act(async () => fireEvent.click(button('Publish')));
    expect(errorLine()).toBe('Nothing to send');
    await act(async () => answerSubscribe());
    expect(errorLine()).toBe('');
  });
});
