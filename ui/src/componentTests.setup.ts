import { configure } from '@testing-library/react';

// A loaded two-core machine can take seconds for what a desk machine renders at once; a wait for
// the page to show something is bounded only to stop a hung test, as the tests' own bound is.
configure({ asyncUtilTimeout: 20_000 });
