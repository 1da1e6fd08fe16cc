// Compiles every tool's argument schema with Ajv (JSON Schema draft 2020-12, strict mode) and
// validates a table of argument objects against them.
// Usage: node check.cjs TABLE.json CASES.json
//   TABLE.json: the tool table as `qrv-dev mcp-schemas` prints it
//   CASES.json: [{"tool": name, "args": value}, ...]
// Prints {"compiled": [names], "errors": [texts], "valid": [booleans, one per case]}.
'use strict';
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020').default;

const table = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const ajv = new Ajv2020({ strict: true, allErrors: true });
const validators = {};
const out = { compiled: [], errors: [], valid: [] };
for (const row of table) {
  try {
    validators[row.name] = ajv.compile(row.schema);
    out.compiled.push(row.name);
  } catch (e) {
    out.errors.push(`${row.name}: ${e.message}`);
  }
}
for (const c of cases) {
  const v = validators[c.tool];
  out.valid.push(v ? v(c.args) : null);
}
process.stdout.write(JSON.stringify(out) + '\n');
