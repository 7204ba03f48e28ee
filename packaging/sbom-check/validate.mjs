// Validates a CycloneDX 1.6 JSON bill of materials against the CycloneDX
// schema, with the CycloneDX project's own library.
// Usage: node validate.mjs <file.cdx.json>
import { readFileSync } from 'node:fs'
import { Spec, Validation } from '@cyclonedx/cyclonedx-library'

const file = process.argv[2]
if (!file) {
  console.error('usage: node validate.mjs <file.cdx.json>')
  process.exit(2)
}
const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6)
const errors = await validator.validate(readFileSync(file, 'utf8'))
if (errors !== null) {
  console.error(`${file} does not validate against the CycloneDX 1.6 schema:`)
  for (const error of errors) console.error(`  ${error.instancePath || '/'}: ${error.message}`)
  process.exit(1)
}
console.log(`${file}: valid CycloneDX 1.6`)
