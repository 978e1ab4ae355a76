// The page's script: classic browser scripts (no modules, no framework) that share one scope once assembled.
// scripts/lint-page.mjs lints them joined in the template's order, so a name used in one section and declared
// in another is checked like any other.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['page/script/**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    rules: {
      ...js.configs.recommended.rules,
      'no-undef': 'error',
      'no-unused-vars': ['error', { vars: 'all', args: 'after-used', caughtErrors: 'none' }],
      // Top-level declarations are the page's shared names by design (the sections and the tests use them), and
      // an undeclared name, which would make a global by assignment, is already an error under no-undef.
      'no-implicit-globals': 'off',
    },
  },
];
