// The yardstick of the IFC split: how long web-ifc takes to open the same model (read and OpenModel).
//   node bench/ifcsplit_webifc.js MODEL.ifc WEBIFC_DIR
// WEBIFC_DIR is a folder where `npm install web-ifc@0.0.81` was run (outside this tree). Prints webifc_seconds=...
const fs = require('fs');
const [model, dir] = process.argv.slice(2);
const WebIFC = require(require.resolve('web-ifc', { paths: [dir] }));
(async () => {
  const api = new WebIFC.IfcAPI();
  await api.Init();
  const t0 = process.hrtime.bigint();
  const data = fs.readFileSync(model);
  const id = api.OpenModel(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  const t1 = process.hrtime.bigint();
  if (id < 0) process.exit(1);
  console.log(`webifc_seconds=${Number(t1 - t0) / 1e9}`);
  api.CloseModel(id);
})().catch(() => process.exit(1));
