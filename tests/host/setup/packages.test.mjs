// The set-up's package lists, as scripts/install-deps.sh reads them for each target: `make run`
// installs none of the packages that only the tests or the benchmarks use, and `make test` and
// `make bench` install every package that the programs, CMake packages and pkg-config modules
// named in their part of the tree come from. Run by ctest: node --test packages.test.mjs
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, it } from 'node:test'

const root = join(import.meta.dirname, '../../..')

/** The Debian packages a target installs, as the set-up script lists them. */
const installs = (target) =>
  new Set(
    execFileSync(join(root, 'scripts/install-deps.sh'), ['--list', target], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean),
  )

// Where each name comes from; [] for what every Debian system (or the compiler) has.
const packageOf = {
  // CMake packages and pkg-config modules
  Boost: ['libboost-dev'],
  CURL: ['libcurl4-openssl-dev'],
  GTest: ['libgtest-dev'],
  PkgConfig: ['pkg-config'],
  RapidJSON: ['rapidjson-dev'],
  Threads: [],
  nlohmann_json: ['nlohmann-json3-dev'],
  'nlohmann/json.hpp': ['nlohmann-json3-dev'],
  libbrotlienc: ['libbrotli-dev'],
  libbrotlidec: ['libbrotli-dev'],
  'gobject-2.0': ['libgtk-3-dev'],
  libzip: ['libzip-dev'],
  'libxml-2.0': ['libxml2-dev'],
  libnghttp2: ['libnghttp2-dev'],
  'libsecret-1': ['libsecret-1-dev'],
  libsodium: ['libsodium-dev'],
  sqlite3: ['libsqlite3-dev'],
  'webkit2gtk-4.1': ['libwebkit2gtk-4.1-dev'],
  'gtk+-3.0': ['libgtk-3-dev'],
  hpdf: ['libhpdf-dev'],
  // programs
  node: ['nodejs'],
  cc: ['build-essential'],
  strip: ['build-essential'],
  'pkg-config': ['pkg-config'],
  sh: [],
  bash: [],
  unshare: [],
  'apt-get': [],
  'apt-cache': [],
  dpkg: [],
  sleep: [],
  unshare: [],
  getconf: [],
  ps: ['procps'],
  pgrep: ['procps'],
  'clang++': ['clang', 'libclang-rt-14-dev'],
  'clang++-14': ['clang', 'libclang-rt-14-dev'],
  'clang-format': ['clang-format'],
  localedef: ['locales'],
  'x86_64-w64-mingw32-g++-posix': ['g++-mingw-w64-x86-64'],
  wine64: ['wine64'],
  wineserver: ['wine64'],
  wineserver64: ['wine64'],
  'xvfb-run': ['xvfb', 'xauth'],
  'dbus-run-session': ['dbus-x11'],
  'gnome-keyring-daemon': ['gnome-keyring'],
  WebKitWebDriver: ['webkit2gtk-driver'],
  xdotool: ['xdotool'],
  import: ['imagemagick'],
  libreoffice: ['libreoffice-writer-nogui'],
  pdftotext: ['poppler-utils'],
  pdfinfo: ['poppler-utils'],
  pdffonts: ['poppler-utils'],
  qpdf: ['qpdf'],
  curl: ['curl'],
  unzip: ['unzip'],
  cmake: ['cmake'],
  npm: ['npm'],
  npx: ['npm'],
  'sqlite3 tool': ['sqlite3'],
  nginx: ['nginx-light'],
  wrk: ['wrk'],
  pandoc: ['pandoc'],
}

function filesUnder(dir) {
  return readdirSync(join(root, dir), { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && !/(^|\/)(node_modules|dist)(\/|$)/.test(relative(root, e.parentPath)))
    .map((e) => join(e.parentPath, e.name))
}

// The names a file uses: CMake's find_package, pkg_check_modules, find_program, find_path and linked
// system libraries; the programs that scripts run (child_process calls, C++ run({...}), shell lines).
function namesIn(file) {
  const text = readFileSync(file, 'utf8')
  // A program called sqlite3 is the tool; the name in CMake is the library's module.
  const program = (name) => (name === 'sqlite3' ? 'sqlite3 tool' : name)
  const names = new Set()
  const add = (list) => list.forEach((n) => names.add(n))
  if (file.endsWith('CMakeLists.txt')) {
    for (const [, name] of text.matchAll(/find_package\((\w+)/g)) names.add(name)
    for (const [, args] of text.matchAll(/pkg_check_modules\(\w+((?:\s+[^\s)]+)+)\)/g))
      add(args.split(/\s+/).filter((a) => a && a !== 'REQUIRED' && a !== 'IMPORTED_TARGET'))
    for (const [, args] of text.matchAll(/find_program\(\w+((?:\s+[^\s)]+)+)\)/g)) {
      const words = args.split(/\s+/).filter(Boolean)
      const end = words.findIndex((w) => /^(HINTS|PATHS|REQUIRED)$/.test(w))
      add(words.slice(0, end < 0 ? undefined : end).filter((w) => w !== 'NAMES'))
    }
    for (const [, header] of text.matchAll(/find_path\(\w+\s+(\S+)/g)) names.add(header)
    if (/\bhpdf\b/.test(text)) names.add('hpdf')
    if (/^project\(.*\bCXX\b/m.test(text)) names.add('cc')
  } else if (/\.(mjs|js|ts)$/.test(file)) {
    for (const [, name] of text.matchAll(/\b(?:execFileSync|execFile|spawnSync|spawn|run)\(\s*'([^']+)'/g))
      names.add(program(name))
    for (const [, cmd] of text.matchAll(/execFileSync\('sh', \['-c', `(\w+)/g)) names.add(program(cmd))
  } else if (/\.(cpp|h)$/.test(file)) {
    for (const [, name] of text.matchAll(/\brun\(\{\s*"([^"]+)"/g)) names.add(program(name))
    for (const [, name] of text.matchAll(/"(curl) -/g)) names.add(name)
  } else if (file.endsWith('.sh') || file.endsWith('Makefile')) {
    // Shell lines: every word that names a known program, comments left out.
    for (const line of text.split('\n').map((l) => l.replace(/(^|\s)#.*$/, '')))
      for (const word of line.match(/[\w.+-]+/g) ?? [])
        if (word in packageOf && word !== 'import') names.add(program(word))
  }
  return names
}

/** Every name used by these files (folders: all files under them), with one file that uses it. */
function usedBy(paths) {
  const found = new Map()
  for (const file of paths.flatMap((p) => (p.endsWith('/') ? filesUnder(p) : [join(root, p)])))
    for (const name of namesIn(file)) if (!found.has(name)) found.set(name, relative(root, file))
  return found
}
const benchBuild = filesUnder('bench/').filter((f) => f.endsWith('CMakeLists.txt'))

// The tree's parts: what building and running use (the benchmarks are built with the program),
// what the tests add, what the benchmarks add.
const parts = {
  run: usedBy([
    'Makefile',
    'scripts/install-deps.sh',
    'CMakeLists.txt',
    'src/',
    'app-config/',
    ...benchBuild.map((f) => relative(root, f)),
  ]),
  test: usedBy(['tests/', 'scripts/run-tests.sh', 'scripts/test-session.sh', 'scripts/check-format.sh']),
  bench: usedBy(['bench/', 'scripts/run-benchmarks.sh']),
}
// What the program uses while it runs, which no file names: the credential store and its session
// bus, the URL opener, the page's fonts.
const runtime = ['gnome-keyring', 'dbus-x11', 'xdg-utils', 'fonts-inter', 'fonts-symbola']
const packagesFor = (names) => new Set([...names].flatMap((n) => packageOf[n] ?? []))

describe('the set-up package lists', () => {
  const lists = { run: installs('run'), test: installs('test'), bench: installs('bench') }

  it('know where every name the tree uses comes from', () => {
    for (const [part, names] of Object.entries(parts))
      for (const [name, file] of names)
        assert.ok(name in packageOf, `${file} (${part}) uses ${name}: say in this test which package it comes from`)
    assert.ok(parts.test.has('WebKitWebDriver') && parts.test.has('wine64') && parts.bench.has('wrk'))
  })

  it('install for each target every package its part of the tree needs', () => {
    const needs = {
      run: packagesFor(parts.run.keys()),
      test: packagesFor([...parts.run.keys(), ...parts.test.keys()]),
      bench: packagesFor([...parts.run.keys(), ...parts.test.keys(), ...parts.bench.keys()]),
    }
    for (const packages of Object.values(needs)) runtime.forEach((p) => packages.add(p))
    for (const [target, packages] of Object.entries(needs))
      for (const p of packages) assert.ok(lists[target].has(p), `make ${target} does not install ${p}`)
  })

  it('leave out of make run every package that only the tests or the benchmarks use', () => {
    const forRun = new Set([...packagesFor(parts.run.keys()), ...runtime])
    const testOnly = [...packagesFor([...parts.test.keys(), ...parts.bench.keys()])].filter((p) => !forRun.has(p))
    for (const p of ['wine64', 'g++-mingw-w64-x86-64', 'libreoffice-writer-nogui', 'nginx-light', 'pandoc', 'wrk'])
      assert.ok(testOnly.includes(p), `${p} is expected among the test-only packages`)
    for (const p of testOnly) assert.ok(!lists.run.has(p), `make run installs ${p}, which only the tests use`)
  })

  it('grow from run to test to bench, and the script refuses an unknown target', () => {
    for (const p of lists.run) assert.ok(lists.test.has(p), `make test leaves out ${p}`)
    for (const p of lists.test) assert.ok(lists.bench.has(p), `make bench leaves out ${p}`)
    assert.throws(
      () => installs('everything'),
      (error) => error.status === 2,
    )
  })
})
