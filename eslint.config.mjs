// The page's script: ES modules (no framework), bundled into the one inline script of the served page by
// scripts/assemble-page.sh. Each module imports what it uses; the imports are the whole dependency graph, without
// cycles. scripts/lint-page.mjs runs this over every module, each problem at its own file and line.
import js from '@eslint/js';
import globals from 'globals';
import importCycles from './scripts/lint/import-cycles.mjs';

// A module's size where it is time to cut it along a seam.
const MODULE_MAX_LINES = 400;

export default [
  {
    files: ['page/script/**/*.js'],
    ...js.configs.recommended,
    plugins: { imports: importCycles },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      ...js.configs.recommended.rules,
      'no-undef': 'error',
      'no-unused-vars': ['error', { vars: 'all', args: 'after-used', caughtErrors: 'none' }],
      'imports/no-cycle': 'error',
      'max-lines': ['error', { max: MODULE_MAX_LINES, skipBlankLines: false, skipComments: false }],
      'no-restricted-syntax': ['error',
        { selector: "MemberExpression[property.name='__HOST__']", message: 'The host is reached through host.js.' },
        { selector: "MemberExpression[property.name='mireoPage']", message: 'Only the tests read window.mireoPage.' }],
    },
  },
  {
    // The one module that reaches the host, and the one that gives the tests their view of the page.
    files: ['page/script/host.js', 'page/script/test-surface.js'],
    rules: { 'no-restricted-syntax': 'off' },
  },
];
