// Drives `pellucora-cli mcp` with the official MCP TypeScript SDK, as an AI
// app does: connect, list the tools, check every argument schema with a
// draft 2020-12 validator, and call the file tools and a built edit tool.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, statSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv2020 from "ajv/dist/2020.js";

const program = process.env.PELLUCORA_CLI;
assert.ok(program, "PELLUCORA_CLI must name the built program");

const work = mkdtempSync(path.join(tmpdir(), "pellucora-mcp-e2e-"));
const env = {
  ...process.env,
  LOCALAPPDATA: path.join(work, "local"),
  APPDATA: path.join(work, "roaming"),
};

async function connect(args = ["mcp"]) {
  const transport = new StdioClientTransport({ command: program, args, env, stderr: "pipe" });
  const client = new Client({ name: "pellucora-e2e", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function hasProgram(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

let client;
before(async () => {
  client = await connect();
});
after(async () => {
  await client?.close();
  rmSync(work, { recursive: true, force: true });
});

/// Calls a tool and returns its result; a protocol error fails the test.
async function call(name, args) {
  return client.callTool({ name, arguments: args });
}

function okResult(result) {
  assert.equal(result.isError, false, JSON.stringify(result.content));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function errorText(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

test("the server introduces itself", () => {
  const info = client.getServerVersion();
  assert.deepEqual(info, {
    name: "pellucora",
    title: "Pellucora",
    version: "0.1.0",
    description: "Offline file converter and editor",
  });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions().length, 551);
});

test("lists 37 tools, 38 with --open-editor, each with a valid 2020-12 schema", async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 37);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 5), ["list_operations", "inspect", "convert", "run_operation", "pdf_pages"]);
  assert.deepEqual(names.slice(-3), ["strip_metadata", "zip", "extract"]);
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  for (const tool of tools) {
    const readOnly = tool.name === "list_operations" || tool.name === "inspect";
    assert.deepEqual(tool.annotations, {
      title: tool.title,
      readOnlyHint: readOnly,
      destructiveHint: false,
      idempotentHint: readOnly,
      openWorldHint: false,
    });
    assert.equal(tool.inputSchema.type, "object");
    assert.ok(Array.isArray(tool.inputSchema.required), tool.name);
    assert.doesNotThrow(() => ajv.compile(tool.inputSchema), tool.name);
  }
  const strip = tools.find((t) => t.name === "strip_metadata");
  assert.deepEqual(Object.keys(strip.inputSchema.properties).sort(), ["files", "output_dir"]);
  assert.deepEqual(strip.inputSchema.required, ["files"]);
  const validate = ajv.compile(tools.find((t) => t.name === "pdf_pages").inputSchema);
  assert.ok(validate({ files: ["/a.pdf"], pages: "1-2" }));
  assert.ok(!validate({ pages: "1-2" }), "files is required");

  const editorClient = await connect(["mcp", "--open-editor"]);
  try {
    const listed = (await editorClient.listTools()).tools;
    assert.equal(listed.length, 38);
    assert.equal(listed.at(-1).name, "open_editor");
    assert.deepEqual(listed.at(-1).inputSchema.required, ["tool"]);
  } finally {
    await editorClient.close();
  }
});

test("list_operations lists every operation with its tool", async () => {
  const all = okResult(await call("list_operations", {}));
  assert.equal(all.files, 0);
  const byId = Object.fromEntries(all.operations.map((o) => [o.id, o]));
  assert.equal(byId["vid.mp4"].tool, "convert");
  assert.equal(byId["vid.mp4"].to, "mp4");
  assert.equal(byId["tool.rotate_cw"].tool, "run_operation");
  assert.equal(byId["tool.rotate_cw"].to, undefined);
  assert.equal(byId["edit.trim_video"].tool, "video_trim");
  assert.equal(byId["act.copy_path"], undefined, "actions only the window app does are left out");
  for (const op of all.operations) {
    assert.ok(Array.isArray(op.accepts), op.id);
    assert.ok(op.available === undefined || op.available === false, op.id);
  }
});

test("inspect, convert, run_operation, zip and extract work on real files", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const clip = path.join(work, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                          "-pix_fmt", "yuv420p", clip]);
  const picture = path.join(work, "picture.png");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", picture]);

  // A folder cannot be inspected: it gets an entry with its error, the clip its facts.
  const folder = path.join(work, "a folder");
  mkdirSync(folder);
  const inspected = okResult(await call("inspect", { files: [clip, folder] }));
  assert.equal(inspected.files.length, 2);
  assert.equal(inspected.files[0].file, clip);
  assert.equal(inspected.files[0].kind, "video");
  assert.equal(inspected.files[0].bytes, statSync(clip).size);
  assert.equal(inspected.files[1].file, folder);
  assert.equal(typeof inspected.files[1].error, "string");

  // With files, only what applies to all of them, without `accepts` and `available`.
  const forPicture = okResult(await call("list_operations", { files: [picture] }));
  assert.equal(forPicture.files, 1);
  assert.ok(forPicture.operations.length > 0);
  for (const op of forPicture.operations) {
    assert.equal(op.accepts, undefined, op.id);
    assert.equal(op.available, undefined, op.id);
  }
  const toJpg = forPicture.operations.find((o) => o.id === "img.jpg");
  assert.deepEqual(toJpg && { tool: toJpg.tool, to: toJpg.to }, { tool: "convert", to: "jpg" });
  assert.equal(forPicture.operations.find((o) => o.id === "vid.mp4"), undefined);

  const out = path.join(work, "out", "nested");
  const converted = okResult(await call("convert", { files: [clip], to: ".GIF", output_dir: out }));
  assert.equal(converted.tool, "convert");
  assert.equal(converted.outputs.length, 1);
  assert.equal(path.dirname(converted.outputs[0]), out);
  assert.ok(converted.outputs[0].endsWith(".gif"));
  assert.ok(statSync(converted.outputs[0]).size > 0);

  const rotated = okResult(await call("run_operation", { operation: "tool.rotate_cw", files: [picture], output_dir: out }));
  assert.equal(rotated.tool, "tool.rotate_cw");
  assert.equal(rotated.outputs.length, 1);
  assert.ok(existsSync(rotated.outputs[0]));

  const zipped = okResult(await call("zip", { files: [clip, picture], output_dir: out }));
  assert.deepEqual(zipped, { outputs: [path.join(out, "clip.zip")], tool: "zip" });
  const unpackTo = path.join(work, "unpacked");
  const extracted = okResult(await call("extract", { files: [zipped.outputs[0]], output_dir: unpackTo }));
  assert.equal(extracted.tool, "extract");
  assert.equal(extracted.outputs.length, 1);
  assert.deepEqual(readdirSync(extracted.outputs[0]).sort(), ["clip.mp4", "picture.png"]);
});

/// A small valid PDF with one empty page of the given size, written byte by byte.
// A page of the given size; with `strokes`, that many lines drawn by an
// uncompressed content stream, which a compressor can make much smaller.
function onePagePdf(file, width, height, strokes = 0) {
  const content = Array.from({ length: strokes }, (_, i) => `${i % width} 0 m ${width - (i % width)} ${height} l S`).join("\n");
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}]${strokes ? " /Contents 4 0 R" : ""} >>`,
  ];
  if (strokes) objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  let text = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) text += `${String(o).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(file, text, "latin1");
}

test("a built edit tool runs", async () => {
  const a = path.join(work, "a.pdf");
  const b = path.join(work, "b.pdf");
  onePagePdf(a, 200, 300);
  onePagePdf(b, 400, 500);
  const outDir = path.join(work, "merged");
  const merged = okResult(await call("pdf_merge", { files: [a, b], output_dir: outDir, edit: "video_trim" }));
  assert.deepEqual(Object.keys(merged).sort(), ["outputs", "tool"]);
  assert.equal(merged.tool, "pdf_merge");
  assert.equal(merged.outputs.length, 1);
  assert.equal(path.dirname(merged.outputs[0]), outDir);
  if (hasProgram("qpdf")) {
    const pages = execFileSync("qpdf", ["--show-npages", merged.outputs[0]]).toString().trim();
    assert.equal(pages, "2");
  }
  // One PDF is not enough for a merge: the dispatcher's message, after the tool's.
  assert.match(errorText(await call("pdf_merge", { files: [a] })), /^`pdf_merge` made nothing\. ./);
});

test("bad arguments come back as tool errors, never as protocol errors", async () => {
  assert.equal(errorText(await call("inspect", {})), "pass at least one file in `files`");
  assert.equal(errorText(await call("convert", { files: "x" })), "`to` is missing");
  assert.equal(errorText(await call("convert", { files: ["rel.png"], to: "jpg" })),
               "`rel.png` is not an absolute path; pass the full path");
  assert.equal(errorText(await call("Convert", {})), "no tool `Convert`");
  assert.equal(errorText(await call("open_editor", { tool: "crop" })), "no tool `open_editor`");
  assert.equal(errorText(await call("run_operation", { operation: "edit.trim_video" })),
               "`edit.trim_video` has its own tool: call `video_trim`");
  assert.match(errorText(await call("pdf_pages", { files: [work], pages: 5 })),
               /^`pdf_pages`: the parameters do not fit: /);
});

test("compress reports a missed target and pdf_redact replaces the page", { skip: !hasProgram("gs") && "SKIPPED: Ghostscript is not installed" }, async () => {
  const doc = path.join(work, "redact me.pdf");
  onePagePdf(doc, 300, 400, 20000);
  const outDir = path.join(work, "compressed");
  const compressed = okResult(await call("compress", { files: [doc], output_dir: outDir, target_mb: 0.000001 }));
  assert.equal(compressed.outputs.length, 1);
  assert.equal(path.basename(compressed.outputs[0]), "redact me (compressed).pdf");
  assert.equal(compressed.over_target.length, 1);
  assert.equal(compressed.over_target[0].target_bytes, 1);
  assert.equal(compressed.over_target[0].bytes, statSync(compressed.outputs[0]).size);
  assert.ok(statSync(compressed.outputs[0]).size < statSync(doc).size);
  // A copy no smaller than the original is no result.
  const bare = path.join(work, "bare.pdf");
  onePagePdf(bare, 300, 400);
  assert.match(errorText(await call("compress", { files: [bare], output_dir: outDir, target_mb: 0.000001 })),
               /could not be made smaller than the original/);

  const redactDir = path.join(work, "redacted");
  const redacted = okResult(await call("pdf_redact", {
    files: [doc], output_dir: redactDir, areas: [{ x: 10, y: 10, w: 100, h: 50, pages: "1" }], dpi: 72,
  }));
  assert.equal(path.basename(redacted.outputs[0]), "redact me (redacted).pdf");
  assert.deepEqual(readdirSync(redactDir), ["redact me (redacted).pdf"]);
  assert.match(errorText(await call("pdf_redact", { files: [doc], areas: [{ x: 0, y: 0, w: 301, h: 10 }] })),
               /0,0,301,10 must fit on page 1 \(300 x 400\)/);
});

/// A folder holding a 60 s clip "long.mp4", slow enough to edit that a call on it can be given up.
function longClip(dir) {
  mkdirSync(dir);
  const clip = path.join(dir, "long.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=60",
                          "-f", "lavfi", "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast",
                          "-c:a", "aac", "-shortest", clip]);
  return clip;
}

/// Waits until an edit's hidden output in `dir` grows: its work has begun.
async function editStarted(dir) {
  const until = Date.now() + 60000;
  const working = () => readdirSync(dir).some((n) => n.startsWith(".pellucora-") && statSync(path.join(dir, n)).size > 0);
  while (!working() && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  assert.ok(working(), "the edit started");
}

test("an app that gives up on a call and closes the server leaves no file behind", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "given up");
  const clip = longClip(dir);
  const transport = new StdioClientTransport({ command: program, args: ["mcp"], env, stderr: "pipe" });
  const app = new Client({ name: "pellucora-e2e", version: "1.0.0" });
  await app.connect(transport);
  const server = transport._process;
  const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal, at: performance.now() })));
  let terminatedAt;
  const kill = server.kill.bind(server);
  server.kill = (signal) => {
    if (signal === "SIGTERM") terminatedAt = performance.now();
    return kill(signal);
  };

  // A slow edit whose work has begun once its hidden output grows.
  const giveUp = new AbortController();
  const calling = app.callTool({ name: "video_speed", arguments: { files: [clip], factor: 0.25 } }, undefined,
                               { signal: giveUp.signal, timeout: 600000 });
  calling.catch(() => {});
  await editStarted(dir);

  // As the SDK does when an app quits with a call still open: standard input
  // ends, SIGTERM after 2 s, SIGKILL 2 s later. (An app that cancels the call
  // first stops it at once: see "a cancelled call stops".)
  await app.close();
  giveUp.abort();
  const end = await exited;
  assert.ok(terminatedAt !== undefined, "the server was still running the call when SIGTERM came");
  assert.equal(end.signal, null, "ended by itself, not killed");
  assert.ok(end.at - terminatedAt < 1000, `ended ${Math.round(end.at - terminatedAt)} ms after SIGTERM`);
  assert.deepEqual(readdirSync(dir), ["long.mp4"]);
});

test("inspect of a picture whose fields all point at one value answers in a few kilobytes", async () => {
  // A 64 KB JPEG: 4,000 EXIF fields, every one pointing at the same 16 KB.
  const count = 4000, blob = 16384, valueAt = 8 + 2 + 12 * count + 4;
  const tiff = Buffer.alloc(valueAt + blob, "v");
  tiff.write("II*\0", 0, "latin1");
  tiff.writeUInt32LE(8, 4);
  tiff.writeUInt16LE(count, 8);
  for (let i = 0; i < count; i++) {
    const at = 10 + 12 * i;
    tiff.writeUInt16LE(0xc000 + i, at);
    tiff.writeUInt16LE(7, at + 2);
    tiff.writeUInt32LE(blob, at + 4);
    tiff.writeUInt32LE(valueAt, at + 8);
  }
  tiff.writeUInt32LE(0, 10 + 12 * count);
  const segment = (marker, body) => {
    const head = Buffer.from([0xff, marker, 0, 0]);
    head.writeUInt16BE(body.length + 2, 2);
    return Buffer.concat([head, body]);
  };
  const jpeg = Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xe1, Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff])),
    segment(0xc0, Buffer.from([8, 0, 48, 0, 64, 1, 1, 0x11, 0])),
    segment(0xda, Buffer.from([1, 1, 0, 0, 0x3f, 0])),
    Buffer.from([0x55, 0x55, 0xff, 0xd9]),
  ]);
  const file = path.join(work, "blob.jpg");
  writeFileSync(file, jpeg);
  // Two files, as a file named twice is inspected once.
  const twin = path.join(work, "blob twin.jpg");
  writeFileSync(twin, jpeg);

  const result = await call("inspect", { files: [file, twin] });
  assert.ok(result.content[0].text.length < 256 * 1024, `${result.content[0].text.length} characters`);
  const inspected = okResult(result);
  assert.equal(inspected.files.length, 2);
  assert.match(inspected.files[0].fields[0].value, /^0x(76)+… \(cut; 32770 bytes\)$/);
  // The server is still there for the next call.
  assert.ok(okResult(await call("list_operations", {})).operations.length > 0);
});

test("a settings output folder that does not exist yet is made by every tool alike", async () => {
  const settingsFile = path.join(env.APPDATA, "pellucora", "settings.toml");
  const folder = path.join(work, "settings out", "deep");
  const useFolder = (f) => {
    mkdirSync(path.dirname(settingsFile), { recursive: true });
    writeFileSync(settingsFile, `[output]\nlocation = "folder"\nfolder = '${f}'\n`);
  };
  const src = path.join(work, "settings-src");
  mkdirSync(src, { recursive: true });
  const srt = path.join(src, "talk.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const pdf = path.join(src, "page.pdf");
  onePagePdf(pdf, 200, 300);
  try {
    useFolder(folder);
    const calls = [
      ["convert", { files: [srt], to: "vtt" }, "talk.vtt"],
      ["zip", { files: [srt] }, "talk.zip"],
      ["pdf_pages", { files: [pdf], pages: "1" }, null],
    ];
    for (const [tool, args, name] of calls) {
      rmSync(path.join(work, "settings out"), { recursive: true, force: true });
      const made = okResult(await call(tool, args));
      assert.equal(made.outputs.length, 1, tool);
      assert.equal(path.dirname(made.outputs[0]), folder, tool);
      if (name) assert.equal(path.basename(made.outputs[0]), name, tool);
      assert.ok(existsSync(made.outputs[0]), tool);
    }
    // A folder that cannot be made is said so, naming the file in its way, without the system's error number.
    rmSync(path.join(work, "settings out"), { recursive: true, force: true });
    writeFileSync(path.join(work, "settings out"), "a file in the way");
    useFolder(path.join(work, "settings out", "deep"));
    for (const [tool, args] of calls) {
      const text = errorText(await call(tool, args));
      assert.match(text, /cannot make .*settings out\/deep: .*settings out is a file, not a folder$/, tool);
      assert.doesNotMatch(text, /os error/, tool);
    }
  } finally {
    rmSync(settingsFile, { force: true });
    rmSync(path.join(work, "settings out"), { recursive: true, force: true });
  }
});

test("paths inside the parameters must be absolute, as `files` are", async () => {
  const picture = path.join(work, "frame me.png");
  writeFileSync(picture, "not read: the path is refused first");
  const clip = path.join(work, "subtitle me.mp4");
  writeFileSync(clip, "not read either");
  const cases = [
    ["video_subtitles", { files: [clip], file: "talk.srt" }, "talk.srt"],
    ["image_frame", { files: [picture], image: "backdrop.jpg" }, "backdrop.jpg"],
    ["image_annotate", { files: [picture], marks: [
      { shape: "arrow", from: [0, 0], to: [5, 5] },
      { shape: "picture", a: [0, 0], b: [10, 10], path: "sub/logo.png" },
    ] }, "sub/logo.png"],
  ];
  for (const [tool, args, relative] of cases) {
    assert.equal(errorText(await call(tool, args)), `\`${relative}\` is not an absolute path; pass the full path`, tool);
  }
  // Absolute ones pass this check and meet the next one.
  const absolute = errorText(await call("image_frame", { files: [picture], image: path.join(work, "gone.jpg") }));
  assert.doesNotMatch(absolute, /not an absolute path/);
});

test("a cancelled call stops, leaves no file and is not answered", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "cancelled");
  const clip = longClip(dir);
  const giveUp = new AbortController();
  const calling = client.callTool({ name: "video_speed", arguments: { files: [clip], factor: 0.25 } }, undefined,
                                  { signal: giveUp.signal, timeout: 600000 });
  const rejected = calling.then(() => "answered", (e) => e);
  await editStarted(dir);
  assert.equal(readdirSync(dir).length, 3, "the input, the reserved name and the partial file");

  // The SDK sends notifications/cancelled; the server stops the run and removes
  // its partial file and reserved name, the connection staying open.
  giveUp.abort();
  assert.notEqual(await rejected, "answered");
  const stopBy = Date.now() + 30000;
  while (readdirSync(dir).length > 1 && Date.now() < stopBy) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(readdirSync(dir), ["long.mp4"]);
  // The server goes on serving.
  assert.ok(okResult(await call("list_operations", {})).operations.length > 0);
  assert.deepEqual(readdirSync(dir), ["long.mp4"]);
});

test("a long call with progress outlives a short request time-out", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "progress");
  mkdirSync(dir);
  const clip = path.join(dir, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=20",
                          "-c:v", "libx264", "-preset", "ultrafast", clip]);
  // The SDK gives the call a progress token; each notification starts its
  // time-out again, so a call far longer than the time-out still ends.
  // Long enough for a loaded machine to start FFmpeg between two notifications.
  const timeout = 15000;
  const seen = [];
  const started = Date.now();
  const result = await client.callTool({ name: "convert", arguments: { files: [clip], to: "webm" } }, undefined,
                                       { timeout, resetTimeoutOnProgress: true, onprogress: (p) => seen.push(p) });
  const took = Date.now() - started;
  const made = okResult(result);
  assert.deepEqual(made.outputs, [path.join(dir, "clip.webm")]);
  assert.ok(statSync(made.outputs[0]).size > 0);
  assert.ok(seen.length >= 2, `${seen.length} notifications`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
  for (const p of seen) assert.equal(p.total, 1);
  assert.ok(seen.at(-1).progress <= 1);
  // A few a second at most.
  assert.ok(seen.length <= took / 250 + 2, `${seen.length} notifications in ${took} ms`);
  if (took < 2 * timeout) console.log(`# the call took ${took} ms only: the time-out was never at risk`);
});

test("a call that fails or is cancelled takes away the output folders it made", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const notes = path.join(work, "notes.xyz");
  writeFileSync(notes, "nothing converts this");
  const failedOut = path.join(work, "new1", "deeper");
  assert.match(errorText(await call("convert", { files: [notes], to: "jpg", output_dir: failedOut })),
               /^`convert` made nothing\. /);
  assert.equal(existsSync(path.join(work, "new1")), false);

  const dir = path.join(work, "cancelled into new");
  const clip = longClip(dir);
  const outDir = path.join(dir, "new2", "deeper");
  const giveUp = new AbortController();
  const calling = client.callTool({ name: "video_speed", arguments: { files: [clip], factor: 0.25, output_dir: outDir } },
                                  undefined, { signal: giveUp.signal, timeout: 600000 });
  const rejected = calling.then(() => "answered", (e) => e);
  const madeBy = Date.now() + 60000;
  while (!existsSync(outDir) && Date.now() < madeBy) await new Promise((r) => setTimeout(r, 20));
  await editStarted(outDir);
  giveUp.abort();
  assert.notEqual(await rejected, "answered");
  const stopBy = Date.now() + 30000;
  while (existsSync(path.join(dir, "new2")) && Date.now() < stopBy) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(readdirSync(dir), ["long.mp4"]);
});

test("messages say what is wrong with an argument, and a missing file fails alone", async () => {
  const srt = path.join(work, "say.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const plainFile = path.join(work, "plain file");
  writeFileSync(plainFile, "x");
  assert.equal(errorText(await call("convert", { files: [srt], to: "vtt", output_dir: plainFile })),
               `output_dir ${plainFile} is a file, not a folder`);
  assert.equal(errorText(await call("convert", { files: [srt], to: ["jpg"] })), "`to` must be a text, not a list");
  const folder = path.join(work, "just a folder");
  mkdirSync(folder, { recursive: true });
  assert.equal(errorText(await call("convert", { files: [folder], to: "jpg" })),
               `\`convert\` made nothing. ${folder}: a folder, not a file`);
  const missing = path.join(work, "gone.srt");
  const inspected = okResult(await call("inspect", { files: [srt, folder, missing] }));
  assert.equal(inspected.files[0].file, srt);
  assert.equal(inspected.files[0].error, undefined);
  assert.deepEqual(inspected.files[1], { error: "a folder, not a file", file: folder });
  assert.deepEqual(inspected.files[2], { error: "no such file", file: missing });
  const out = path.join(work, "some made");
  const some = okResult(await call("convert", { files: [srt, missing], to: "vtt", output_dir: out }));
  assert.deepEqual(some.outputs, [path.join(out, "say.vtt")]);
  assert.deepEqual(some.failed, [{ error: "no such file", file: missing }]);
});

test("an answer quotes a few hundred characters of a hostile request, and the server goes on", async () => {
  const huge = "x".repeat(5 * 1024 * 1024);
  const srt = path.join(work, "echo.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const calls = [
    [huge, {}],
    ["convert", { files: [srt], to: huge }],
    ["convert", { files: ["/" + huge], to: "vtt" }],
    ["convert", { files: [srt], to: "vtt", output_dir: huge }],
    ["run_operation", { operation: huge, files: [srt] }],
    ["pdf_pages", { files: [srt], [huge]: 1 }],
  ];
  for (const [name, args] of calls) {
    const text = errorText(await call(name, args));
    assert.ok(text.length < 2000, `${name}: ${text.length} characters`);
    assert.match(text, /x…/, name);
  }
  assert.ok(okResult(await call("list_operations", {})).operations.length > 0);
});

/// A PDF of `pages` blank pages, written by Ghostscript itself.
function blankPdf(file, pages) {
  execFileSync("gs", ["-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-o", file,
                      "-c", `1 1 ${pages} {pop showpage} for`]);
  return file;
}

test("a long PDF call reports its pages and ends under the SDK's default time-out", { skip: !hasProgram("gs") && "SKIPPED: Ghostscript is not installed" }, async () => {
  const dir = path.join(work, "pdf progress");
  mkdirSync(dir);
  const pdf = blankPdf(path.join(dir, "big40.pdf"), 40);
  const seen = [];
  // The SDK's own time-out (60 s), started again by every notification.
  const result = await client.callTool({ name: "convert", arguments: { files: [pdf], to: "png" } }, undefined,
                                       { resetTimeoutOnProgress: true, onprogress: (p) => seen.push(p) });
  const made = okResult(result);
  assert.equal(readdirSync(made.outputs[0]).length, 40);
  // Ghostscript's pages reach the app: more than the start and the end.
  assert.ok(seen.length >= 3, JSON.stringify(seen));
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
  assert.ok(seen.some((p) => p.progress > 0 && p.progress < 1), JSON.stringify(seen));
});

test("a large photo adjustment reports from inside its passes and ends under a short time-out", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "adjust progress");
  mkdirSync(dir);
  const photo = path.join(dir, "big.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1", photo]);
  const seen = [];
  // One pass of these sliders over 12 megapixels takes seconds; a time-out
  // started again by every notification outlasts it only when the passes
  // report from inside.
  const result = await client.callTool(
    { name: "image_adjust", arguments: { files: [photo], clarity: 40, dehaze: 30, noise_reduction: 40, sharpness: 30 } },
    undefined, { timeout: 5000, resetTimeoutOnProgress: true, onprogress: (p) => seen.push(p.progress) });
  const made = okResult(result);
  assert.equal(path.basename(made.outputs[0]), "big (edited).jpg");
  // More than one a pass (there are seven, and the start): at most one goes
  // every quarter second, so a faster machine sees fewer, never fewer than that.
  assert.ok(seen.length >= 10, JSON.stringify(seen));
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] > seen[i - 1], JSON.stringify(seen));
  assert.ok(seen.at(-1) > 0.8, JSON.stringify(seen));  // through the last pass
});

test("needed parameters declare no default, and the defaults a client fills in change nothing", async () => {
  const { tools } = await client.listTools();
  // A client that fills in defaults, as Ajv does with useDefaults.
  const ajv = new Ajv2020({ strict: true, allErrors: true, useDefaults: true });
  for (const tool of tools) {
    for (const name of tool.inputSchema.required) {
      assert.equal(tool.inputSchema.properties[name]?.default, undefined, `${tool.name}.${name} has a default`);
    }
  }
  const byName = (n) => tools.find((t) => t.name === n).inputSchema;
  assert.deepEqual(byName("video_speed").required, ["files", "factor"]);
  assert.deepEqual(byName("image_crop").required, ["files", "area"]);
  assert.deepEqual(byName("audio_bitrate").required, ["files", "kbps"]);
  for (const [tool, fields] of [["metadata", ["set", "remove", "remove_all", "remove_camera"]],
                                ["image_adjust", ["exposure", "contrast", "clarity", "dehaze", "sharpness"]],
                                ["pdf_pages", ["pages", "remove", "rotate", "same_width"]],
                                ["video_trim", ["from", "to"]], ["audio_trim", ["from", "to", "auto"]]]) {
    for (const f of fields) assert.equal(byName(tool).properties[f].default, undefined, `${tool}.${f}`);
  }
  // What such a client sends for a speed change without a factor: refused.
  const speed = ajv.compile(byName("video_speed"));
  const filled = { files: ["/v.mp4"] };
  assert.ok(!speed(filled), "factor is required");
  assert.equal(filled.factor, undefined);
  // The old defaults given by hand are refused as a missing parameter is.
  const png = path.join(work, "defaults.png");
  writeFileSync(png, "x");
  const cases = [
    ["video_speed", { files: [path.join(work, "v.mp4")], factor: 1 }, "`video_speed` needs `factor` in its arguments"],
    ["audio_bitrate", { files: [path.join(work, "m.mp3")] }, "`audio_bitrate` needs `kbps` in its arguments"],
    ["metadata", { files: [png], set: {}, remove: [], remove_all: false, remove_camera: false },
     "`metadata` needs `set`, `remove`, `remove_camera` or `remove_all` in its arguments"],
  ];
  for (const [name, args, text] of cases) assert.equal(errorText(await call(name, args)), text);
});

test("every tool refuses an argument it does not take, by name", async () => {
  const { tools } = await client.listTools();
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  for (const tool of tools) assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  const convert = ajv.compile(tools.find((t) => t.name === "convert").inputSchema);
  assert.ok(!convert({ files: ["/a.png"], to: "jpg", quality: 90 }));
  const png = path.join(work, "unknown.png");
  writeFileSync(png, "x");
  for (const [name, args] of [["convert", { files: [png], to: "jpg", quality: 90 }],
                              ["inspect", { files: [png], quality: 90 }],
                              ["list_operations", { files: [png], quality: 90 }],
                              ["run_operation", { files: [png], operation: "tool.rotate_cw", quality: 90 }],
                              ["zip", { files: [png], quality: 90 }],
                              ["extract", { files: [png], quality: 90 }]]) {
    assert.match(errorText(await call(name, args)), /the arguments do not fit: unknown field `quality`, expected /, name);
  }
});

test("a file named twice is used once, with a word in the answer", { skip: !hasProgram("gs") && "SKIPPED: Ghostscript is not installed" }, async () => {
  const dir = path.join(work, "twice");
  mkdirSync(dir);
  const a = blankPdf(path.join(dir, "a.pdf"), 1);
  const b = blankPdf(path.join(dir, "b.pdf"), 2);
  const merged = okResult(await call("pdf_merge", { files: [a, b, a] }));
  assert.deepEqual(merged.warnings, [{ file: a, warning: "named more than once; it is used once, where it first comes" }]);
  const info = okResult(await call("inspect", { files: [merged.outputs[0]] }));
  assert.equal(info.files[0].pages, 3);
  // Named twice alone, it is one PDF: nothing to merge.
  assert.match(errorText(await call("pdf_merge", { files: [a, a] })), /named more than once; it is used once/);
});

test("a set key far longer than every field is answered at once", async () => {
  const png = path.join(work, "key.png");
  execFileSync("gs", ["-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=png16m", "-r10", "-o", png, "-c", "showpage"]);
  const huge = "exif/" + "k".repeat(5 * 1024 * 1024);
  const text = errorText(await call("metadata", { files: [png], set: { [huge]: "x" } }));
  assert.match(text, /this file has no field `exif\/kkk/);
  assert.ok(text.length < 2000, `${text.length} characters`);
});

/// `count` photos of `size` in `dir`, one drawn by FFmpeg and copied: large
/// enough that a collage of them takes seconds.
function photos(dir, count, size = "4000x3000") {
  mkdirSync(dir, { recursive: true });
  const first = path.join(dir, "p0.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `testsrc2=size=${size}`, "-frames:v", "1", "-q:v", "2", first]);
  const all = [first];
  for (let i = 1; i < count; i++) {
    const copy = path.join(dir, `p${i}.jpg`);
    copyFileSync(first, copy);
    all.push(copy);
  }
  return all;
}

/// The longest silence of a call: to its first notification, between two, and from the last to the answer.
function longestSilence(started, times, answered) {
  const all = [started, ...times, answered];
  let longest = 0;
  for (let i = 1; i < all.length; i++) longest = Math.max(longest, all[i] - all[i - 1]);
  return longest;
}

test("a collage reports the pictures it reads and the rows it draws", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const files = photos(path.join(work, "collage progress"), 8);
  const seen = [];
  const times = [];
  const started = Date.now();
  const result = await client.callTool({ name: "image_collage", arguments: { files, width: 4096, columns: 4 } }, undefined,
                                       { resetTimeoutOnProgress: true,
                                         onprogress: (p) => { seen.push(p); times.push(Date.now()); } });
  const answered = Date.now();
  const made = okResult(result);
  assert.equal(path.basename(made.outputs[0]), "p0 (collage).jpg");
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
  // More than the start and the end: the pictures read and the rows drawn.
  assert.ok(seen.filter((p) => p.progress > 0 && p.progress < p.total).length >= 4, JSON.stringify(seen));
  const silence = longestSilence(started, times, answered);
  assert.ok(silence < 10000, `silent for ${silence} ms in ${answered - started} ms`);
});

test("a call that cannot count its work hears rising heartbeats, never the end before it", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "heartbeat");
  mkdirSync(dir);
  // Grain is what makes an AVIF encoder slow, and libavif says nothing while it works.
  const photo = path.join(dir, "grain.png");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "nullsrc=s=1600x1200,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'",
                          "-frames:v", "1", photo]);
  // A short heartbeat for a quick test; the server's own is a few seconds.
  const transport = new StdioClientTransport({ command: program, args: ["mcp"], env: { ...env, PELLUCORA_MCP_HEARTBEAT_MS: "200" },
                                               stderr: "pipe" });
  const app = new Client({ name: "pellucora-e2e", version: "1.0.0" });
  await app.connect(transport);
  try {
    const seen = [];
    const times = [];
    const started = Date.now();
    const result = await app.callTool({ name: "convert", arguments: { files: [photo], to: "avif" } }, undefined,
                                      { resetTimeoutOnProgress: true,
                                        onprogress: (p) => { seen.push(p); times.push(Date.now()); } });
    const answered = Date.now();
    const made = okResult(result);
    assert.equal(path.basename(made.outputs[0]), "grain.avif");
    assert.ok(seen.length >= 3, `${JSON.stringify(seen)} in ${answered - started} ms`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
    // Only the work's own last word says it is done.
    for (const p of seen.slice(0, -1)) assert.ok(p.total === undefined || p.progress < p.total, JSON.stringify(seen));
    const silence = longestSilence(started, times, answered);
    assert.ok(silence < 10000, `silent for ${silence} ms`);
  } finally {
    await app.close();
  }
});

test("a cancelled collage leaves no result and no folder it made", { skip: !hasProgram("ffmpeg") && "SKIPPED: ffmpeg is not installed" }, async () => {
  const dir = path.join(work, "collage cancelled");
  const files = photos(dir, 8);
  const outDir = path.join(dir, "out-X", "deep");
  const giveUp = new AbortController();
  let underWay;
  const working = new Promise((resolve) => { underWay = resolve; });
  const calling = client.callTool({ name: "image_collage", arguments: { files, width: 4096, output_dir: outDir } }, undefined,
                                  { signal: giveUp.signal, timeout: 600000, onprogress: (p) => { if (p.progress > 0) underWay(); } });
  const rejected = calling.then(() => "answered", (e) => e);
  assert.equal(await Promise.race([working.then(() => "working"), rejected]), "working",
               "the collage said nothing of its work before its answer");
  giveUp.abort();
  assert.notEqual(await rejected, "answered");
  // The server never answers a given-up call: what it made goes when its work ends.
  const stopBy = Date.now() + 30000;
  while (existsSync(path.join(dir, "out-X")) && Date.now() < stopBy) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(readdirSync(dir).sort(), files.map((f) => path.basename(f)).sort());
  // The server goes on serving.
  assert.ok(okResult(await call("list_operations", {})).operations.length > 0);
});

test("redaction areas need a size", { skip: !hasProgram("gs") && "SKIPPED: Ghostscript is not installed" }, async () => {
  const { tools } = await client.listTools();
  const schema = (n) => tools.find((t) => t.name === n).inputSchema;
  for (const [tool, area] of [["pdf_redact", "PageArea"], ["video_redact", "TimedArea"], ["image_redact", "ShapedArea"]]) {
    const def = schema(tool).$defs[area];
    assert.deepEqual(def.required, ["w", "h"], tool);
    assert.equal(def.properties.w.default, undefined, tool);
    assert.equal(def.properties.h.default, undefined, tool);
  }
  const doc = path.join(work, "sized.pdf");
  onePagePdf(doc, 300, 400);
  assert.match(errorText(await call("pdf_redact", { files: [doc], areas: [{ x: 72, y: 72 }] })), /missing field `w`/);
  for (const area of [{ x: 72, y: 72, w: 0, h: 0 }, { x: 72, y: 72, w: 10, h: 0 }])
    assert.match(errorText(await call("pdf_redact", { files: [doc], areas: [area] })), /give a width and height above 0/);
});
