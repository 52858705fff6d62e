import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SessionView } from '../app/SessionView';
import { sessionViewProps } from '../app/testing';
import type { BrokerStatus, SessionKind } from '../bridge/types';
import { renderPage } from '../frames/testing';
import { defaultConfig } from '../sessions/kinds';
import { makeTab } from '../sessions/tabs';
import { BrokerCard, type BrokerCardProps } from './BrokerCard';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const idle: BrokerStatus = { running: false, port: 0, addresses: [] };
const running = (port: number, addresses = ['192.168.1.5', '10.0.0.7']): BrokerStatus => ({ running: true, port, addresses });

function card(overrides: Partial<BrokerCardProps> = {}) {
  const props: BrokerCardProps = {
    broker: idle,
    onStart: vi.fn(() => Promise.resolve()),
    onStop: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
  const view = renderPage(<BrokerCard {...props} />);
  return { props, rerender: (next: Partial<BrokerCardProps>) => view.rerender(<BrokerCard {...props} {...next} />) };
}

const portField = () => screen.getByLabelText('Listen port') as HTMLInputElement;
const errorLine = () => document.querySelector('.error-text')!.textContent;
const summaries = () => [...document.querySelectorAll('.card .summary')].map((e) => e.textContent);

describe('BrokerCard', () => {
  it.each<[string, number]>([
    ['', 1],
    ['0', 1],
    ['-5', 1],
    ['0.5', 1],
    ['70000', 65535],
    ['1884', 1884],
    // Not cut to a whole number: the backend refuses it with its own text.
    ['1883.5', 1883.5],
  ])('port typed as %j starts the broker on %d', async (typed, sent) => {
    const { props } = card();
    fireEvent.change(portField(), { target: { value: typed } });
    await act(async () => screen.getByRole('button', { name: 'Start local broker' }).click());
    expect(props.onStart).toHaveBeenCalledWith(sent);
  });

  it('idle: the hint and the start button; running: the port, hint, addresses and stop', () => {
    const { rerender } = card();
    expect(portField().value).toBe('1883');
    expect(portField().disabled).toBe(false);
    expect(document.querySelector('button.primary')!.textContent).toBe('Start local broker');
    expect(summaries()).toHaveLength(1);
    expect(document.querySelector('.broker-ips')).toBeNull();

    rerender({ broker: running(1884) });
    expect(portField().value).toBe('1884');
    expect(portField().disabled).toBe(true);
    expect(summaries()[0]).toBe('Listening on port 1884');
    expect([...document.querySelectorAll('.broker-ips code')].map((c) => c.textContent)).toEqual(['192.168.1.5', '10.0.0.7']);
    expect(screen.queryByRole('button', { name: 'Start local broker' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Stop' }).className).toBe('');

    rerender({ broker: running(1884, []) });
    expect(document.querySelector('.broker-ips')).toBeNull();
    expect(summaries()[2]).toMatch(/^No LAN address was found/);

    // After a stop the field keeps the port the broker last ran on.
    rerender({ broker: idle });
    expect(portField().value).toBe('1884');
    expect(portField().disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Start local broker' })).toBeTruthy();
  });

  it('opens on the running broker’s port', () => {
    card({ broker: running(2883) });
    expect(portField().value).toBe('2883');
  });

  it.each<[string, 'start' | 'stop', unknown, string]>([
    ['a start refused by the framework: its text unchanged', 'start', 'invalid type: floating point `1883.5`, expected u16', 'invalid type: floating point `1883.5`, expected u16'],
    ['a start on a port that cannot be listened on: translated', 'start', '端口 80 无法监听: Permission denied (os error 13)', 'Cannot listen on port 80: Permission denied (os error 13)'],
    ['a stop failing without a text: the page’s own', 'stop', new Error(''), 'The operation failed'],
  ])('error line, %s; a later success clears it', async (_, action, failure, shown) => {
    const user = userEvent.setup();
    const refuse = vi.fn(() => Promise.reject(failure));
    const { props, rerender } = card(action === 'start' ? { onStart: refuse } : { broker: running(1883), onStop: refuse });
    const press = () => user.click(screen.getByRole('button', { name: action === 'start' ? 'Start local broker' : 'Stop' }));
    await press();
    expect(errorLine()).toBe(shown);
    rerender({ ...props, [action === 'start' ? 'onStart' : 'onStop']: vi.fn(() => Promise.resolve()) });
    await press();
    expect(errorLine()).toBe('');
  });
});

describe('BrokerCard in the session view', () => {
  const tab = (id: string, kind: SessionKind) => makeTab({ id, name: id, config: defaultConfig(kind) });
  const viewProps = (session: ReturnType<typeof tab>) =>
    sessionViewProps(session, { onStartBroker: () => Promise.reject('端口 1 无法监听: Permission denied (os error 13)') });

  it('stands above the connection card; keeps its field and error between MQTT tabs and starts over after another kind', async () => {
    const user = userEvent.setup();
    const [a, b, other] = [tab('a', 'mqtt'), tab('b', 'mqtt'), tab('c', 'tcp_client')];
    const view = renderPage(<SessionView {...viewProps(a)} />);
    const inspector = [...document.querySelector('.inspector')!.children].map((e) => e.className);
    expect(inspector).toEqual(['pane-tools', 'card', 'inspector-form']);
    // The MQTT panel comes below the log.
    expect([...document.querySelector('.stage-main')!.children].map((e) => e.className)).toEqual(['log', 'panel']);

    fireEvent.change(portField(), { target: { value: '1' } });
    await user.click(screen.getByRole('button', { name: 'Start local broker' }));
    const shown = 'Cannot listen on port 1: Permission denied (os error 13)';
    expect(document.querySelector('.card .error-text')!.textContent).toBe(shown);

    view.rerender(<SessionView {...viewProps(b)} />);
    expect(portField().value).toBe('1');
    expect(document.querySelector('.card .error-text')!.textContent).toBe(shown);

    view.rerender(<SessionView {...viewProps(other)} />);
    expect(screen.queryByLabelText('Listen port')).toBeNull();
    view.rerender(<SessionView {...viewProps(a)} />);
    expect(portField().value).toBe('1883');
    expect(document.querySelector('.card .error-text')!.textContent).toBe('');
  });
});
