// Validates documents against a JSON Schema (draft-07 or 2020-12, as the
// schema's $schema says) with Ajv and its formats. A .json file holds one
// document, a .jsonl file one per line (every line counts, and a file with
// none fails), a .yaml file one YAML 1.2 document, read with the core schema
// so that a date stays a string, as the schemas expect.
// Usage: node validate-schema.mjs [--published] [--legacy-regexp] [--each-document] [--documents OUT] <schema.json> <file>...
//   --published      the schema is a published one that we cannot change: Ajv's
//                    lints of how a schema is written (strictTypes,
//                    strictRequired, strictTuples) are off; every other strict rule holds
//   --legacy-regexp  the schema's patterns are not valid in Unicode mode (Azure
//                    Pipelines'): they are compiled without it
//   --each-document  a YAML file may hold several documents (a GitLab CI
//                    component's spec and its jobs): each is checked on its own
//   --documents OUT  write {file: document} of the files read to OUT, for the
//                    checks that the schema leaves out
import { readFileSync, writeFileSync } from 'node:fs'
import Ajv07 from 'ajv'
import Ajv2020 from 'ajv/dist/2020.js'
import addFormats from 'ajv-formats'
import { parse as parseYaml, parseAllDocuments } from 'yaml'

const args = process.argv.slice(2)
let published = false
let legacyRegexp = false
let eachDocument = false
let documentsOut = null
while (args[0]?.startsWith('--')) {
  const option = args.shift()
  if (option === '--published') published = true
  else if (option === '--legacy-regexp') legacyRegexp = true
  else if (option === '--each-document') eachDocument = true
  else if (option === '--documents') documentsOut = args.shift()
  else {
    console.error(`unknown option ${option}`)
    process.exit(2)
  }
}
const [schemaFile, ...files] = args
if (!schemaFile || files.length === 0) {
  console.error('usage: node validate-schema.mjs [--published] [--documents OUT] <schema.json> <file>...')
  process.exit(2)
}
const schema = JSON.parse(readFileSync(schemaFile, 'utf8'))
const Ajv = String(schema.$schema).includes('2020-12') ? Ajv2020 : Ajv07
const ajv = new Ajv({
  allErrors: true, strict: true, ...(published ? { strictTypes: false, strictRequired: false, strictTuples: false } : {}),
  ...(legacyRegexp ? { unicodeRegExp: false } : {}),
})
addFormats(ajv)
// The editors' own keywords that published schemas carry (VS Code's
// extensions, Azure Pipelines' and GitLab's editors): hints for an editor,
// which validate nothing; Azure's ignoreCase loosens an enum's case, so
// without it the check is only stricter.
if (published) {
  for (const keyword of ['markdownDescription', 'deprecationMessage', 'doNotSuggest', 'firstProperty', 'ignoreCase', 'aliases']) {
    ajv.addKeyword(keyword)
  }
}
// winget's schemas give return codes the format "long": a 64-bit integer.
ajv.addFormat('long', { type: 'number', validate: (n) => Number.isInteger(n) && Math.abs(n) <= 2 ** 63 })
const validate = ajv.compile(schema)

// The documents a file holds, as [where, text-or-error, parser].
function documentsOf(file) {
  const text = readFileSync(file, 'utf8')
  if (file.endsWith('.jsonl')) return text.split('\n').filter((line) => line.trim() !== '').map((line, i) => [`${file} line ${i + 1}`, line, JSON.parse])
  const yamlOptions = { version: '1.2', schema: 'core', uniqueKeys: true }
  if ((file.endsWith('.yaml') || file.endsWith('.yml')) && eachDocument) {
    return parseAllDocuments(text, yamlOptions).map((d, i) => [`${file} document ${i + 1}`, d, (doc) => {
      if (doc.errors.length > 0) throw doc.errors[0]
      return doc.toJS()
    }])
  }
  if (file.endsWith('.yaml') || file.endsWith('.yml')) return [[file, text, (t) => parseYaml(t, yamlOptions)]]
  return [[file, text, JSON.parse]]
}

let failed = false
const read = {}
for (const file of files) {
  const documents = documentsOf(file)
  if (documents.length === 0) {
    console.error(`${file}: holds no document`)
    failed = true
    continue
  }
  for (const [where, text, parser] of documents) {
    let value
    try {
      value = parser(text)
    } catch (error) {
      console.error(`${where}: cannot be read: ${error.message}`)
      failed = true
      continue
    }
    if (documents.length === 1) read[file] = value
    if (!validate(value)) {
      console.error(`${where} does not validate against ${schemaFile}:`)
      for (const error of validate.errors) console.error(`  ${error.instancePath || '/'}: ${error.message}`)
      failed = true
    } else {
      console.log(`${where}: valid against ${schemaFile}`)
    }
  }
}
if (documentsOut) writeFileSync(documentsOut, JSON.stringify(read))
process.exit(failed ? 1 : 0)
