// Makes the update-signing key of the test build: node scripts/make-test-update-key.mjs DIR
// writes DIR/update-key.pub (a minisign public-key file) and DIR/update-key.pem (the
// Ed25519 secret key, for the tests that sign packages), once; prints the Base64 of
// the public-key file, the form the build setting takes.
import { generateKeyPairSync, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const dir = process.argv[2]
const pub = join(dir, 'update-key.pub')
const pem = join(dir, 'update-key.pem')
if (!existsSync(pub) || !existsSync(pem)) {
  mkdirSync(dir, { recursive: true })
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const id = randomBytes(8)
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  const idText = Buffer.from(id).reverse().toString('hex').toUpperCase()
  const line = Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')
  writeFileSync(pem, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 })
  writeFileSync(pub, `untrusted comment: minisign public key ${idText}\n${line}\n`)
}
process.stdout.write(readFileSync(pub).toString('base64'))
