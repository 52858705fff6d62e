// Component tests render under StrictMode inside the language provider, in English.
import { render } from '@testing-library/react';
import { StrictMode, type ReactElement } from 'react';
import { vi } from 'vitest';
import { I18nProvider } from '../i18n/I18nProvider';

export function renderPage(ui: ReactElement) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
  return render(
    <StrictMode>
      <I18nProvider>{ui}</I18nProvider>
    </StrictMode>,
  );
}
