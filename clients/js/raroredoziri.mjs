// The client as an ES module: raroredoziri.js (the one source, also served
// by the service as a classic script) runs once and defines RaroreDoziri;
// this module hands it on.
import "./raroredoziri.js";

const RaroreDoziri = globalThis.RaroreDoziri;
export default RaroreDoziri;
export const { scale, scales } = RaroreDoziri;
export const RaroreDoziriError = RaroreDoziri.Error;
