import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  build: {
    // The program embeds every output file in its asset table; an asset inlined into the script
    // as a data URL would not be an entry of its own.
    assetsInlineLimit: 0,
    // The script is served from the executable's memory, never over a network, so its one chunk
    // of about 950 kB costs no download; splitting it would only add requests. The limit still
    // warns of a bundle grown to twice that.
    chunkSizeWarningLimit: 2000,
  },
  test: {
    // A loaded two-core machine renders a large component tree many times slower than a desk
    // machine; the bound is there to stop a hung test, not to time a working one.
    testTimeout: 30_000,
    // Pure modules run in plain Node; components need a document.
    projects: [
      {
        extends: true,
        test: { name: 'pure', environment: 'node', include: ['src/**/*.test.ts'] },
      },
      {
        extends: true,
        test: {
          name: 'components',
          environment: 'jsdom',
          include: ['src/**/*.test.tsx'],
          setupFiles: ['src/componentTests.setup.ts'],
        },
      },
    ],
  },
});
