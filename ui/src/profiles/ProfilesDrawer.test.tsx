import { act, cleanup, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../bridge/bridge';
import type { Profile, SessionConfig } from '../bridge/types';
import { renderPage } from '../frames/testing';
import { pollSetupFor } from '../modbus/setup';
import { defaultConfig } from '../sessions/kinds';
import { ProfilesDrawer } from './ProfilesDrawer';
import type { ProfilesDrawerProps } from './profilesDrawerProps';

vi.setConfig({ testTimeout: 30_000 });

vi.mock('../bridge/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../bridge/bridge')>();
  return { ...real, profileList: vi.fn(), profileSave: vi.fn(), profileDelete: vi.fn() };
});
const mocked = vi.mocked(bridge);

// The backend's store: the answers follow what was saved and deleted, unless a test says otherwise.
let stored: Profile[];
let saved = 0;
beforeEach(() => {
  stored = [];
  saved = 0;
  mocked.profileList.mockImplementation(() => Promise.resolve(stored.map((p) => ({ ...p }))));
  mocked.profileSave.mockImplementation((name, config, modbus) => {
    if (name.trim() === '') return Promise.reject('配置档名称不能为空');
    const profile: Profile = { id: `p${++saved}`, name: name.trim(), config, ...(modbus == null ? {} : { modbus }) };
    stored.push(profile);
    return Promise.resolve(profile);
  });
  mocked.profileDelete.mockImplementation((id) => {
    if (!stored.some((p) => p.id === id)) return Promise.reject('配置档不存在');
    stored = stored.filter((p) => p.id !== id);
    return Promise.resolve(null);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

const profile = (id: string, name: string, config: SessionConfig = defaultConfig('tcp_client')): Profile => ({ id, name, config });

async function drawer(overrides: Partial<ProfilesDrawerProps> = {}) {
  const props: ProfilesDrawerProps = {
    config: defaultConfig('tcp_client'),
    modbus: null,
    onClose: vi.fn(),
    onLoad: vi.fn(),
    ...overrides,
  };
  const view = renderPage(<ProfilesDrawer {...props} />);
  await act(async () => {});
  return { props, user: userEvent.setup(), rerender: (next: Partial<ProfilesDrawerProps>) => view.rerender(<ProfilesDrawer {...props} {...next} />) };
}

const rows = () => [...document.querySelectorAll('.profile-list .profile-row')];
const rowTexts = () => rows().map((r) => r.firstElementChild!.textContent);
const hint = () => document.querySelector('.profile-list > .summary')?.textContent ?? null;
const errorLine = () => document.querySelector('.drawer .error-text')!.textContent;
const nameField = () => screen.getByLabelText('Name') as HTMLInputElement;
const saveButton = () => screen.getByRole('button', { name: 'Save current settings' });
const rowButton = (i: number, name: string) => within(rows()[i] as HTMLElement).getByRole('button', { name });

describe('ProfilesDrawer', () => {
  it('saves under the name as typed, lists the new profile last and empties the field', async () => {
    stored = [profile('p0', 'Bench', defaultConfig('mqtt'))];
    const { user } = await drawer();
    expect(rowTexts()).toEqual(['BenchMQTT']);
    await user.type(nameField(), ' Line 1 ');
    await user.click(saveButton());
    expect(mocked.profileSave).toHaveBeenCalledWith(' Line 1 ', defaultConfig('tcp_client'), null);
    expect(rowTexts()).toEqual(['BenchMQTT', 'Line 1TCP client']);
    expect(nameField().value).toBe('');
    // The same name again is a second profile.
    await user.type(nameField(), 'Line 1');
    await user.click(saveButton());
    expect(rowTexts()).toEqual(['BenchMQTT', 'Line 1TCP client', 'Line 1TCP client']);
  });

  const setup = pollSetupFor(null, 7);
  it.each<[string, SessionConfig, boolean, unknown]>([
    ['a Modbus TCP tab sends its poll setup', defaultConfig('modbus_tcp'), true, setup],
    ['a Modbus RTU tab sends its poll setup', defaultConfig('modbus_rtu'), true, setup],
    ['a TCP client tab sends none, even holding a setup from an earlier kind', defaultConfig('tcp_client'), false, null],
    ['an MQTT tab sends none', defaultConfig('mqtt'), false, null],
  ])('%s', async (_, config, notice, sent) => {
    const { user } = await drawer({ config, modbus: setup });
    expect(screen.queryByText('Modbus profiles also store every device on this connection.') !== null).toBe(notice);
    await user.type(nameField(), 'x');
    await user.click(saveButton());
    expect(mocked.profileSave).toHaveBeenCalledWith('x', config, sent);
  });

  it('without an active tab offers no save, but lists and loads', async () => {
    stored = [profile('p0', 'Bench')];
    const { props, user } = await drawer({ config: null });
    expect(saveButton().hasAttribute('disabled')).toBe(true);
    await user.click(rowButton(0, 'Load'));
    expect(props.onLoad).toHaveBeenCalledWith(stored[0]);
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('a blank name is refused with the translated text and stays in the field', async () => {
    const { user } = await drawer();
    await user.type(nameField(), '  ');
    await user.click(saveButton());
    expect(errorLine()).toBe('Profile name cannot be empty');
    expect(nameField().value).toBe('  ');
  });

  it.each<[string, () => void, string | null, string]>([
    ['an empty store shows the hint', () => {}, 'No profiles yet. Profiles are kept in com.quillmoor.app/profiles.json in your configuration folder.', ''],
    [
      'a malformed file shows its error and no hint',
      () => mocked.profileList.mockRejectedValue('配置档格式无效: expected value at line 1 column 1'),
      null,
      'Invalid profile format: expected value at line 1 column 1',
    ],
    ['a failure without a text is the page’s own, without the hint', () => mocked.profileList.mockRejectedValue(undefined), null, 'The operation failed'],
  ])('on opening, %s', async (_, arrange, shownHint, shownError) => {
    arrange();
    await drawer();
    expect(rows()).toHaveLength(0);
    expect(hint()).toBe(shownHint);
    expect(errorLine()).toBe(shownError);
  });

  it('keeps an error until a later reading of the list succeeds', async () => {
    stored = [profile('p0', 'Bench')];
    const { user } = await drawer();
    await user.type(nameField(), ' ');
    await user.click(saveButton());
    expect(errorLine()).toBe('Profile name cannot be empty');

    // A save that stands but whose reading fails shows the reading's error; the list stays.
    mocked.profileList.mockRejectedValueOnce('读取配置档失败: Permission denied (os error 13)');
    await user.clear(nameField());
    await user.type(nameField(), 'Two');
    await user.click(saveButton());
    expect(errorLine()).toBe('Failed to read profiles: Permission denied (os error 13)');
    expect(rowTexts()).toEqual(['BenchTCP client']);

    await user.click(rowButton(0, 'Delete'));
    expect(mocked.profileDelete).toHaveBeenLastCalledWith('p0');
    expect(errorLine()).toBe('');
    expect(rowTexts()).toEqual(['TwoTCP client']);
  });

  it('deletes at once; one already gone keeps the list; deleting the last shows the hint', async () => {
    stored = [profile('p0', 'A'), profile('p1', 'B')];
    const { user } = await drawer();
    stored = stored.filter((p) => p.id !== 'p0');
    await user.click(rowButton(0, 'Delete'));
    expect(errorLine()).toBe('Profile does not exist');
    expect(rowTexts()).toEqual(['ATCP client', 'BTCP client']);
    expect(hint()).toBeNull();
    await user.click(rowButton(1, 'Delete'));
    expect(mocked.profileDelete).toHaveBeenLastCalledWith('p1');
    expect(rows()).toHaveLength(0);
    expect(errorLine()).toBe('');
    expect(hint()).toMatch(/^No profiles yet/);
  });

  it('shows names, hosts and kinds as text only, never as markup or catalog keys', async () => {
    const tricky = { ...defaultConfig('mqtt'), host: '<img src=x onerror=alert(1)>' } as SessionConfig;
    stored = [profile('p0', '<b>bold</b>', tricky), profile('p1', 'backend.64'), profile('p2', 'emptyHint')];
    await drawer();
    expect(rowTexts()).toEqual(['<b>bold</b>MQTT', 'backend.64TCP client', 'emptyHintTCP client']);
    expect(document.querySelector('.drawer b, .drawer img')).toBeNull();
  });

  it('a profile of a kind the page does not know opens nothing and tells why', async () => {
    const strange = { id: 'p0', name: 'Future', config: { kind: 'can_bus', host: 'x' } } as unknown as Profile;
    stored = [strange, { id: 'p1', name: 'Broken', config: null } as unknown as Profile, profile('p2', 'Good')];
    const { props, user } = await drawer();
    for (const i of [0, 1]) {
      await user.click(rowButton(i, 'Load'));
      expect(errorLine()).toBe('The operation failed');
    }
    expect(props.onLoad).not.toHaveBeenCalled();
    expect(props.onClose).not.toHaveBeenCalled();
    await user.click(rowButton(2, 'Load'));
    expect(props.onLoad).toHaveBeenCalledWith(stored[2]);
  });

  it('shows every row of a hand-edited file that repeats an id', async () => {
    stored = [profile('same', 'First'), profile('same', 'Second'), profile('other', 'Third')];
    const { user } = await drawer();
    expect(rowTexts()).toEqual(['FirstTCP client', 'SecondTCP client', 'ThirdTCP client']);
    stored = [profile('same', 'Second'), profile('other', 'Third')];
    // A later reading (as after a save) shows exactly what the store holds.
    mocked.profileSave.mockResolvedValueOnce(stored[0]!);
    await user.type(nameField(), 'x');
    await user.click(saveButton());
    expect(rowTexts()).toEqual(['SecondTCP client', 'ThirdTCP client']);
  });

  it('closes from its button and from the backdrop, not from a click inside', async () => {
    const { props, user } = await drawer();
    await user.click(screen.getByRole('heading', { name: 'Profiles' }));
    await user.click(nameField());
    expect(props.onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Close' }));
    await user.click(document.querySelector('.drawer-backdrop')!);
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });
});
