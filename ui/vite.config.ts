import { defineConfig } from 'vitest/config';

export default defineConfig({
  build: {
    // The program embeds every output file in its asset table; an asset inlined into the script
    // as a data URL would not be an entry of its own.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
