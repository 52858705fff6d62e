import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App, installContextMenuRule } from './app/App';
import { I18nProvider } from './i18n/I18nProvider';
import './styles/app.css';

// Lets the start-up benchmark see when the page's own script first runs.
performance.mark('tarnwick:script-start');

installContextMenuRule(window);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <I18nProvider>
        <App />
      </I18nProvider>
    </StrictMode>,
  );
}
