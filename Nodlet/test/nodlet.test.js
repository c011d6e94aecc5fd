'use strict';
// The add-on on FIFOs and files of a temporary directory.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { Nodlet } = require(process.env.NODLET_ADDON);
const { EBADF } = os.constants.errno;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nodlet-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let fifos = 0;
function makeFifo() {
  const name = path.join(dir, `fifo${fifos++}`);
  execFileSync('mkfifo', [name]);
  return name;
}

// Resolves once predicate() holds, checked after each callback; rejects at the deadline.
function until(predicate, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('deadline passed')), ms);
    const check = () => {
      if (predicate()) {
        clearTimeout(timer);
        resolve();
      } else {
        setImmediate(check);
      }
    };
    check();
  });
}

test('wrong constructor calls are refused', () => {
  const usage = { name: 'TypeError', message: 'usage: Nodlet(fd, readCallback)' };
  const cb = () => {};
  assert.throws(() => new Nodlet(-1, cb), usage);
  assert.throws(() => new Nodlet(3), usage);
  assert.throws(() => new Nodlet(3, 5), usage);
  assert.throws(() => new Nodlet('3', cb), usage);
  assert.throws(() => new Nodlet(1.5, cb), usage);
  assert.throws(() => new Nodlet(0xffffffff, cb), usage);
  assert.throws(() => new Nodlet(3, cb, 1), usage);
  assert.throws(() => Nodlet(3, cb), {
    name: 'TypeError',
    message: "Class constructor Nodlet cannot be invoked without 'new'",
  });
  // A regular file cannot be polled.
  const file = fs.openSync(path.join(dir, 'plain'), 'w');
  assert.throws(() => new Nodlet(file, cb), (e) => e instanceof Error && e.code === 'EPERM');
  fs.closeSync(file);
  // Methods refuse objects of another class.
  assert.throws(() => Nodlet.prototype.start.call({}), TypeError);
});

test('a burst arrives in order in pieces of at most 1024 bytes', async () => {
  const name = makeFifo();
  const fd = fs.openSync(name, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const pieces = [];
  const nodlet = new Nodlet(fd, (err, data) => {
    assert.strictEqual(err, 0);
    pieces.push(data);
  });
  const sent = Buffer.alloc(3000);
  for (let i = 0; i < sent.length; i++) sent[i] = (i * 7 + i / 256) & 0xff;
  // Written while idle: kept in the descriptor until start.
  const writer = fs.openSync(name, 'w');
  fs.writeSync(writer, sent);
  nodlet.start();
  nodlet.start();
  await until(() => pieces.reduce((n, p) => n + p.length, 0) >= sent.length);
  assert.ok(pieces.length >= 3);
  for (const piece of pieces) assert.ok(piece.length > 0 && piece.length <= 1024);
  assert.deepStrictEqual(Buffer.concat(pieces), sent);
  nodlet.stop();
  nodlet.stop();
  nodlet.close();
  fs.closeSync(writer);
});

test('end of input is reported once and ends polling', async () => {
  const name = makeFifo();
  const fd = fs.openSync(name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const writer = fs.openSync(name, 'w');
  const calls = [];
  const nodlet = new Nodlet(fd, (err, data) => calls.push([err, data]));
  nodlet.start();
  fs.writeSync(writer, Buffer.from('abc'));
  fs.closeSync(writer);
  await until(() => calls.length >= 2);
  // A watched hung-up descriptor would call back at once again and again.
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepStrictEqual(calls, [[0, Buffer.from('abc')], [0, Buffer.alloc(0)]]);
  nodlet.close();
});

// A pty master whose slave has been opened and closed again fails every read with EIO.
function hungUpPtyMaster() {
  const { O_RDWR, O_NOCTTY, O_NONBLOCK } = fs.constants;
  const fd = fs.openSync('/dev/ptmx', O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Unlocking and opening the slave take ioctl(2), which scripts cannot call.
  execFileSync('perl', ['-MFcntl', '-e', `
    my $unlock = pack('i', 0);
    ioctl(STDIN, 0x40045431, $unlock) or die "TIOCSPTLCK: $!";
    my $number = pack('I', 0);
    ioctl(STDIN, 0x80045430, $number) or die "TIOCGPTN: $!";
    sysopen(my $slave, '/dev/pts/' . unpack('I', $number), O_RDWR | O_NOCTTY) or die "slave: $!";
    close($slave);`], { stdio: [fd, 'inherit', 'inherit'] });
  return fd;
}

test('a failed read calls back with the error number and null', async () => {
  const { EIO } = os.constants.errno;
  const fd = hungUpPtyMaster();
  const calls = [];
  const nodlet = new Nodlet(fd, (err, data) => {
    calls.push([err, data]);
    nodlet.stop();
  });
  nodlet.start();
  await until(() => calls.length >= 1);
  // Stopped in the callback: the descriptor stays readable, but is not read again.
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepStrictEqual(calls, [[EIO, null]]);
  // Polling again reads again.
  nodlet.start();
  await until(() => calls.length >= 2);
  assert.deepStrictEqual(calls[1], [EIO, null]);
  nodlet.close();
});

test('write writes buffers once and returns 0 or the error number', () => {
  const name = makeFifo();
  const reader = fs.openSync(name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const fd = fs.openSync(name, 'w');
  const nodlet = new Nodlet(fd, () => {});
  assert.strictEqual(nodlet.write(Buffer.from([1, 2, 3, 4])), 0);
  assert.strictEqual(nodlet.write(new Uint8Array([5])), 0);
  assert.strictEqual(nodlet.write(Buffer.alloc(0)), 0);
  const got = Buffer.alloc(16);
  assert.strictEqual(fs.readSync(reader, got), 5);
  assert.deepStrictEqual(got.subarray(0, 5), Buffer.from([1, 2, 3, 4, 5]));
  assert.throws(() => nodlet.write(), { name: 'TypeError', message: 'usage: write(buffer)' });
  for (const value of ['text', 4, {}]) {
    assert.throws(() => nodlet.write(value), { name: 'TypeError', message: 'Can only write Buffers' });
  }
  nodlet.close();
  fs.closeSync(reader);
});

test('after close no descriptor is held', () => {
  const name = makeFifo();
  const fd = fs.openSync(name, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const nodlet = new Nodlet(fd, () => {});
  nodlet.start();
  assert.strictEqual(nodlet.close(), undefined);
  // The number goes to the next file opened; the object must leave that file alone.
  const reused = fs.openSync(path.join(dir, 'reused'), 'w');
  assert.strictEqual(reused, fd);
  const ebadf = (e) => e instanceof Error && e.code === 'EBADF' && Math.abs(e.errno) === EBADF;
  assert.throws(() => nodlet.close(), ebadf);
  assert.throws(() => nodlet.start(), ebadf);
  assert.strictEqual(nodlet.write(Buffer.from('x')), EBADF);
  nodlet.stop();
  fs.fstatSync(reused);
  fs.writeSync(reused, 'still open');
  fs.closeSync(reused);
});
