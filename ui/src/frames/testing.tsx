// Component tests render under StrictMode inside the language provider, in English.
import { render } from '@testing-library/react';
import { StrictMode, type ReactElement } from 'react';
import { vi } from 'vitest';
import { I18nProvider } from '../i18n/I18nProvider';

function wrapped(ui: ReactElement) {
  return (
    <StrictMode>
      <I18nProvider>{ui}</I18nProvider>
    </StrictMode>
  );
}

export function renderPage(ui: ReactElement) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
  const view = render(wrapped(ui));
  return { ...view, rerender: (next: ReactElement) => view.rerender(wrapped(next)) };
}
