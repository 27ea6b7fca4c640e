// GET /token at 64 keep-alive connections (wrk): requests per second and per
// CPU-second of the server, for the intake server inside the real program and
// alone (bench_intake serve), against nginx serving the same 36-byte file. The
// three take turns in one run, the order rotating each round.
//   scripts/test-session.sh node bench/intake/rate.mjs BUILD_DIR   (ROUNDS, DURATION in seconds)
// The program's server listens on 127.0.0.1:11420: run it inside a network
// namespace of its own when other programs may hold that port.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, chmodSync } from 'node:fs'
import { tmpdir, cpus } from 'node:os'
import { join, resolve } from 'node:path'
import { freePort, launchApp, sleep } from '../../tests/e2e/harness.mjs'

const build = resolve(process.argv[2] ?? 'build')
const rounds = Number(process.env.ROUNDS ?? 5)
const duration = Number(process.env.DURATION ?? 5)
const origin = 'chrome-extension://bench'
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }))

/** User + system CPU seconds of the processes, all their threads. */
function cpuSeconds(pids) {
  let total = 0
  for (const pid of pids) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    total += Number(fields[11]) + Number(fields[12])
  }
  return total / ticks
}

function childrenOf(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map(Number)
  } catch {
    return []
  }
}

async function body(url) {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(url, { headers: { origin } })
      if (r.status === 200) return await r.text()
    } catch {
      // not listening yet
    }
    await sleep(50)
  }
  throw new Error(`${url} did not answer`)
}

function wrk(url) {
  const out = execFileSync('wrk', ['-t4', '-c64', `-d${duration}s`, '-H', `Origin: ${origin}`, url], {
    encoding: 'utf8',
  })
  const requests = Number(/(\d+) requests in/.exec(out)[1])
  const seconds = Number(/requests in ([\d.]+)s/.exec(out)[1])
  const errors = /Non-2xx or 3xx responses: (\d+)/.exec(out)
  if (errors) throw new Error(`${url}: ${errors[1]} answers were not 200`)
  return { requests, seconds }
}

const scratch = mkdtempSync(join(tmpdir(), 'lumeq-bench-intake-'))
chmodSync(scratch, 0o755)
const children = []
let app
try {
  app = await launchApp()
  const stored = await app.invoke('get_secret', { key: 'extension_token' })
  if (!stored.ok || typeof stored.value !== 'string') throw new Error(`no extension token: ${JSON.stringify(stored)}`)
  const token = stored.value
  if ((await body('http://127.0.0.1:11420/token')) !== token) throw new Error('port 11420 is served by another program')
  const programPid = Number(
    execFileSync('pgrep', ['-n', '-f', `^${join(build, 'lumeq')}( |$)`], { encoding: 'utf8' }).trim(),
  )

  mkdirSync(join(scratch, 'www'))
  writeFileSync(join(scratch, 'www/token'), token)
  const nginxPort = await freePort()
  writeFileSync(
    join(scratch, 'nginx.conf'),
    `daemon off;
worker_processes ${Math.min(cpus().length, 8)};
pid ${scratch}/nginx.pid;
error_log ${scratch}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/plain;
  client_body_temp_path ${scratch}/body;
  proxy_temp_path ${scratch}/proxy;
  fastcgi_temp_path ${scratch}/fastcgi;
  uwsgi_temp_path ${scratch}/uwsgi;
  scgi_temp_path ${scratch}/scgi;
  server {
    listen 127.0.0.1:${nginxPort};
    root ${scratch}/www;
    keepalive_requests 1000000;
  }
}
`,
  )
  const nginx = spawn('nginx', ['-c', join(scratch, 'nginx.conf')], { stdio: 'ignore' })
  children.push(nginx)
  const alonePort = await freePort()
  const alone = spawn(join(build, 'bench/intake/bench_intake'), ['serve', String(alonePort), token], {
    stdio: 'ignore',
  })
  children.push(alone)

  const targets = {
    nginx: { url: `http://127.0.0.1:${nginxPort}/token`, pids: () => [nginx.pid, ...childrenOf(nginx.pid)] },
    alone: { url: `http://127.0.0.1:${alonePort}/token`, pids: () => [alone.pid] },
    program: { url: 'http://127.0.0.1:11420/token', pids: () => [programPid] },
  }
  for (const [name, t] of Object.entries(targets)) {
    if ((await body(t.url)) !== token) throw new Error(`${name} does not answer the token`)
  }

  const names = Object.keys(targets)
  const results = Object.fromEntries(names.map((n) => [n, []]))
  const loads = []
  for (let r = 0; r < rounds; r++) {
    loads.push(readFileSync('/proc/loadavg', 'utf8').split(' ')[0])
    const order = names.map((_, i) => names[(i + r) % names.length])
    for (const name of order) {
      const t = targets[name]
      const pids = t.pids()
      const before = cpuSeconds(pids)
      const { requests, seconds } = wrk(t.url)
      const cpu = cpuSeconds(pids) - before
      results[name].push({ rps: requests / seconds, perCpu: requests / cpu, cpu })
    }
    const line = names.map((n) => {
      const x = results[n][r]
      return `${n} ${Math.round(x.rps)} req/s ${Math.round(x.perCpu)} req/CPU-s`
    })
    console.log(`round ${r + 1} (${order.join(', ')}; load ${loads[r]}): ${line.join('; ')}`)
  }

  const spread = (xs) => {
    const s = [...xs].sort((a, b) => a - b)
    return `${s[0].toFixed(2)} / ${s[Math.floor(s.length / 2)].toFixed(2)} / ${s[s.length - 1].toFixed(2)}`
  }
  console.log(`ratios to nginx over ${rounds} rounds of ${duration} s, min / median / max (goal at least 0.9):`)
  for (const name of ['alone', 'program']) {
    const rps = results[name].map((x, i) => x.rps / results.nginx[i].rps)
    const perCpu = results[name].map((x, i) => x.perCpu / results.nginx[i].perCpu)
    console.log(`  ${name.padEnd(8)} requests per second ${spread(rps)}; per CPU-second ${spread(perCpu)}`)
  }
  console.log(`load average (1 min) at each round: ${loads.join(', ')}`)
} finally {
  for (const c of children) c.kill('SIGTERM')
  await app?.stop()
  rmSync(scratch, { recursive: true, force: true })
}
