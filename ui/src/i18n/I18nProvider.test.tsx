import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setWindowTitle } from '../bridge/framework';
import { I18nProvider, useI18n } from './I18nProvider';
import { SettingsModal } from './SettingsModal';

vi.mock('../bridge/framework', () => ({ setWindowTitle: vi.fn(() => Promise.resolve()) }));

const stored = () => localStorage.getItem('quillmoor.ui');

function engineLanguages(list: string[]) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(list);
}

function changeEngineLanguages(list: string[]) {
  engineLanguages(list);
  act(() => {
    window.dispatchEvent(new Event('languagechange'));
  });
}

// Shows what components get from the hook, and offers its setters as buttons.
function Probe() {
  const i18n = useI18n();
  return (
    <div>
      <p data-testid="lang">{i18n.lang}</p>
      <p data-testid="preference">{i18n.languagePreference}</p>
      <p data-testid="text">{i18n.t('closeSession', { name: 'UDP 1' })}</p>
      <p data-testid="panes">{`${i18n.leftOpen} ${i18n.rightOpen}`}</p>
      <button onClick={() => i18n.setLeftOpen(!i18n.leftOpen)}>left</button>
      <button onClick={() => i18n.setRightOpen(!i18n.rightOpen)}>right</button>
      <button onClick={() => i18n.setLang('en')}>english</button>
      <button onClick={() => i18n.setLang('system')}>system</button>
    </div>
  );
}

function renderWithProvider(ui = <Probe />) {
  return render(
    <StrictMode>
      <I18nProvider>{ui}</I18nProvider>
    </StrictMode>,
  );
}

const text = (id: string) => screen.getByTestId(id).textContent;
const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  engineLanguages(['zh-CN']);
  root.removeAttribute('lang');
  root.removeAttribute('dir');
  root.removeAttribute('style');
  document.title = '';
  delete window.__TARNWICK__;
  vi.mocked(setWindowTitle).mockClear();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('I18nProvider', () => {
  it('stores the corrected record at the first start and applies it to the document', () => {
    renderWithProvider();
    expect(stored()).toBe(
      '{"lang":"system","rxColor":"#5b4fcf","txColor":"#1d66d6","leftOpen":true,"rightOpen":true}',
    );
    expect(text('lang')).toBe('zh');
    expect(text('text')).toBe('关闭 UDP 1');
    expect(root.lang).toBe('zh-CN');
    expect(root.dir).toBe('ltr');
    expect(root.style.getPropertyValue('--rx')).toBe('#5b4fcf');
    expect(root.style.getPropertyValue('--tx')).toBe('#1d66d6');
    expect(document.title).toBe('Tarnwick');
  });

  it('writes back a stored record corrected, keeping its unknown entries', () => {
    localStorage.setItem(
      'quillmoor.ui',
      '{"lang":"FR","rxColor":"#ABCDEF","txColor":"red","leftOpen":"no","rightOpen":false,"zoom":2}',
    );
    renderWithProvider();
    expect(stored()).toBe(
      '{"lang":"system","rxColor":"#ABCDEF","txColor":"#1d66d6","leftOpen":true,"rightOpen":false,"zoom":2}',
    );
    expect(root.style.getPropertyValue('--rx')).toBe('#ABCDEF');
    expect(text('panes')).toBe('true false');
  });

  it.each<[string[], string, string, string]>([
    [['ar-EG'], 'ar', 'ar', 'rtl'],
    [['he-IL', 'en'], 'he', 'he', 'rtl'],
    [['en-US'], 'en', 'en', 'ltr'],
    [['zh-HK'], 'zh-TW', 'zh-TW', 'ltr'],
    [['C'], 'en', 'en', 'ltr'],
    [[], 'en', 'en', 'ltr'],
  ])('follows the engine languages %j: %s, lang %s, dir %s', (list, code, tag, dir) => {
    engineLanguages(list);
    renderWithProvider();
    expect(text('lang')).toBe(code);
    expect(root.lang).toBe(tag);
    expect(root.dir).toBe(dir);
  });

  it('takes the engine language tag when it offers no list', () => {
    engineLanguages([]);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('fa-IR');
    renderWithProvider();
    expect(text('lang')).toBe('fa');
    expect(root.dir).toBe('rtl');
  });

  it('switches every text at a language change while following the system, and nothing while fixed', async () => {
    const user = userEvent.setup();
    renderWithProvider();
    expect(text('text')).toBe('关闭 UDP 1');

    changeEngineLanguages(['en-GB']);
    expect(text('text')).toBe('Close UDP 1');
    expect(root.lang).toBe('en');

    changeEngineLanguages(['ar']);
    expect(root.dir).toBe('rtl');

    await user.click(screen.getByText('english'));
    expect(text('preference')).toBe('en');
    changeEngineLanguages(['zh-CN']);
    expect(text('text')).toBe('Close UDP 1');
    expect(root.lang).toBe('en');
    expect(root.dir).toBe('ltr');

    // The language detected meanwhile takes effect once the preference is the system again.
    await user.click(screen.getByText('system'));
    expect(text('text')).toBe('关闭 UDP 1');
    expect(stored()).toContain('"lang":"system"');
  });

  it('stops listening for language changes once unmounted', () => {
    const listening = new Set<unknown>();
    const add = window.addEventListener.bind(window);
    const remove = window.removeEventListener.bind(window);
    vi.spyOn(window, 'addEventListener').mockImplementation((type, handler, options) => {
      if (type === 'languagechange') listening.add(handler);
      add(type, handler, options);
    });
    vi.spyOn(window, 'removeEventListener').mockImplementation((type, handler, options) => {
      if (type === 'languagechange') listening.delete(handler);
      remove(type, handler, options);
    });
    const { unmount } = renderWithProvider();
    expect(listening.size).toBe(1);
    unmount();
    expect(listening.size).toBe(0);
  });

  it('stores a pane toggle at once and applies the document state again', async () => {
    const user = userEvent.setup();
    renderWithProvider();
    root.removeAttribute('lang');
    document.title = '';
    await user.click(screen.getByText('left'));
    expect(text('panes')).toBe('false true');
    expect(stored()).toBe(
      '{"lang":"system","rxColor":"#5b4fcf","txColor":"#1d66d6","leftOpen":false,"rightOpen":true}',
    );
    expect(root.lang).toBe('zh-CN');
    expect(document.title).toBe('Tarnwick');
  });

  it('asks for no window title in a plain browser', () => {
    renderWithProvider();
    expect(document.title).toBe('Tarnwick');
    expect(setWindowTitle).not.toHaveBeenCalled();
  });

  it('asks the shell for the window title, and carries on when that fails', async () => {
    window.__TARNWICK__ = {} as NonNullable<Window['__TARNWICK__']>;
    vi.mocked(setWindowTitle).mockReturnValue(Promise.reject(new Error('refused')));
    const user = userEvent.setup();
    renderWithProvider();
    expect(setWindowTitle).toHaveBeenCalledWith('Tarnwick');
    await user.click(screen.getByText('right'));
    expect(text('panes')).toBe('true false');
    expect(document.title).toBe('Tarnwick');
  });

  it('keeps the value the same object until the record or the language changes', async () => {
    const seen: unknown[] = [];
    function Recorder() {
      seen.push(useI18n());
      return null;
    }
    const user = userEvent.setup();
    const { rerender } = renderWithProvider(
      <>
        <Recorder />
        <Probe />
      </>,
    );
    rerender(
      <StrictMode>
        <I18nProvider>
          <Recorder />
          <Probe />
        </I18nProvider>
      </StrictMode>,
    );
    expect(new Set(seen).size).toBe(1);
    await user.click(screen.getByText('left'));
    expect(new Set(seen).size).toBe(2);
  });

  it('starts with the defaults when the storage refuses everything', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    renderWithProvider();
    expect(text('lang')).toBe('zh');
    expect(root.style.getPropertyValue('--tx')).toBe('#1d66d6');
  });
});

describe('useI18n', () => {
  it('throws "useI18n" outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useI18n');
  });
});

describe('SettingsModal', () => {
  function renderModal(onClose = vi.fn()) {
    renderWithProvider(
      <>
        <SettingsModal onClose={onClose} />
        <Probe />
      </>,
    );
    return onClose;
  }

  it('lists "follow system" and then the forty languages in their own names', () => {
    renderModal();
    const select = screen.getByLabelText('语言') as HTMLSelectElement;
    expect(select.id).toBe('app-language');
    expect(select.dir).toBe('ltr');
    expect(select.value).toBe('system');
    const options = [...select.options];
    expect(options).toHaveLength(41);
    expect(options[0]).toMatchObject({ value: 'system', textContent: '跟随系统' });
    expect(options[1]).toMatchObject({ value: 'zh', textContent: '简体中文', lang: 'zh-CN' });
    expect(options[26]).toMatchObject({ value: 'ar', textContent: 'العربية', lang: 'ar' });
  });

  it('changes the language as it is chosen and stores it', async () => {
    const user = userEvent.setup();
    engineLanguages(['ar-EG']);
    renderModal();
    expect(root.dir).toBe('rtl');
    await user.selectOptions(screen.getByRole('combobox'), '简体中文');
    expect(root.lang).toBe('zh-CN');
    expect(root.dir).toBe('ltr');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('设置');
    expect(stored()).toContain('"lang":"zh"');

    await user.selectOptions(screen.getByRole('combobox'), 'English');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Settings');
    expect(text('preference')).toBe('en');
  });

  it('recolours and stores on every colour input, and resets only the colours', async () => {
    const user = userEvent.setup();
    localStorage.setItem('quillmoor.ui', '{"lang":"en","leftOpen":false}');
    renderModal();
    const rx = screen.getByLabelText('Receive color') as HTMLInputElement;
    fireEvent.input(rx, { target: { value: '#112233' } });
    expect(root.style.getPropertyValue('--rx')).toBe('#112233');
    expect(stored()).toContain('"rxColor":"#112233"');
    expect(screen.getByText('#112233').className).toBe('summary');
    fireEvent.input(screen.getByLabelText('Send color'), { target: { value: '#445566' } });
    expect(root.style.getPropertyValue('--tx')).toBe('#445566');

    await user.click(screen.getByRole('button', { name: 'Reset colors' }));
    expect(stored()).toBe(
      '{"lang":"en","rxColor":"#5b4fcf","txColor":"#1d66d6","leftOpen":false,"rightOpen":true}',
    );
  });

  it('closes from the close button and the backdrop, not from a click inside the dialog', async () => {
    const user = userEvent.setup();
    const onClose = renderModal();
    await user.click(screen.getByRole('heading', { level: 2 }));
    await user.click(screen.getByRole('combobox'));
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: '关闭' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(document.querySelector('.drawer-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
