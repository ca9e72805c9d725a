// Times ONNX Runtime for Node on one ONNX model: node ort_latency.js MODEL THREADS WARMUP RUNS
// Prints one line per timed run: "ms <milliseconds>". The input is filled with the same pattern as
// bench_sidebyside's (sin of the index), so that a caller can compare outputs too ("checksum <sum>").
'use strict';
const ort = require('onnxruntime-node');

async function main() {
    const [model, threads, warmup, runs] = process.argv.slice(2);
    const session = await ort.InferenceSession.create(model, {
        intraOpNumThreads: Number(threads),
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
    });
    const name = session.inputNames[0];
    // bench_sidebyside writes every model with a [1, 3, 224, 224] input.
    const dims = [1, 3, 224, 224];
    const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
    for (let i = 0; i < data.length; ++i) {
        data[i] = Math.sin(i * 0.01);
    }
    const feeds = { [name]: new ort.Tensor('float32', data, dims) };
    let result = null;
    for (let i = 0; i < Number(warmup); ++i) {
        result = await session.run(feeds);
    }
    for (let i = 0; i < Number(runs); ++i) {
        const start = process.hrtime.bigint();
        result = await session.run(feeds);
        const end = process.hrtime.bigint();
        console.log(`ms ${Number(end - start) / 1e6}`);
    }
    const output = result[session.outputNames[0]].data;
    let sum = 0;
    for (let i = 0; i < output.length; ++i) {
        sum += output[i];
    }
    console.log(`checksum ${sum}`);
}

main().catch((e) => {
    console.error(`ort_latency: ${e.message}`);
    process.exit(1);
});
