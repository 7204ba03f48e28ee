// Validates JSON documents against a JSON Schema (draft 2020-12) with Ajv and
// its formats. A .jsonl file holds one document per line; every line counts,
// and a file with none fails.
// Usage: node validate-schema.mjs <schema.json> <file.json|file.jsonl>...
import { readFileSync } from 'node:fs'
import Ajv2020 from 'ajv/dist/2020.js'
import addFormats from 'ajv-formats'

const [schemaFile, ...files] = process.argv.slice(2)
if (!schemaFile || files.length === 0) {
  console.error('usage: node validate-schema.mjs <schema.json> <file.json|file.jsonl>...')
  process.exit(2)
}
const ajv = new Ajv2020({ allErrors: true, strict: true })
addFormats(ajv)
const validate = ajv.compile(JSON.parse(readFileSync(schemaFile, 'utf8')))
let failed = false
for (const file of files) {
  const text = readFileSync(file, 'utf8')
  const documents = file.endsWith('.jsonl') ? text.split('\n').filter((line) => line.trim() !== '') : [text]
  if (documents.length === 0) {
    console.error(`${file}: holds no document`)
    failed = true
    continue
  }
  documents.forEach((document, index) => {
    const where = file.endsWith('.jsonl') ? `${file} line ${index + 1}` : file
    let value
    try {
      value = JSON.parse(document)
    } catch (error) {
      console.error(`${where}: not JSON: ${error.message}`)
      failed = true
      return
    }
    if (!validate(value)) {
      console.error(`${where} does not validate against ${schemaFile}:`)
      for (const error of validate.errors) console.error(`  ${error.instancePath || '/'}: ${error.message}`)
      failed = true
    } else {
      console.log(`${where}: valid`)
    }
  })
}
process.exit(failed ? 1 : 0)
