// The client's types. The answers' types are the service's OpenAPI
// description's (openapi.d.ts, made from it by openapi-typescript when the
// package is built), so that they cannot drift from what the service sends.
import type { components, paths } from "./openapi.js";

type Schemas = components["schemas"];
export type Weight = Schemas["Weight"];
export type WeightState = Schemas["WeightState"];
export type ConnectionState = Schemas["ConnectionState"];
export type ScaleInfo = Schemas["ScaleList"]["scales"][number];
export type CommandAnswer = Schemas["CommandAnswer"];
export type SettingsAnswer = Schemas["SettingsAnswer"];

type CommandPrefix = "/scales/{name}/commands/";
// "SetGoods", "SetTare", ...: every command the service takes.
export type CommandName = keyof paths extends infer P
  ? P extends `${CommandPrefix}${infer N}` ? N : never
  : never;
// The body of a command: its properties (others are allowed but rare).
export type CommandBody<N extends CommandName> =
  paths[`${CommandPrefix}${N}`]["post"]["requestBody"]["content"]["application/json"];

export type ErrorKind =
  | "origin" | "host" | "token" | "permission" | "unreachable" | "unavailable" | "timeout" | "http";

export declare class RaroreDoziriError extends Error {
  readonly kind: ErrorKind;
  readonly status: number;  // the HTTP status, 0 without one
  readonly reading?: Weight;  // stableWeight: the last reading
}

export interface ScaleOptions {
  base?: string;  // the service, e.g. "http://127.0.0.1:8080"
  token?: string;
  onWeight?: (weight: Weight) => void;
  onState?: (state: ConnectionState) => void;
  onError?: (error: RaroreDoziriError) => void;
}

export interface Scale {
  readonly name: string;
  command<N extends CommandName>(name: N, values?: CommandBody<N>): Promise<CommandAnswer>;
  settings(): Promise<SettingsAnswer>;
  stableWeight(timeout?: number, allowZero?: boolean): Promise<Weight>;
  close(): void;
}

export interface RaroreDoziriApi {
  Error: typeof RaroreDoziriError;
  scale(name: string, options?: ScaleOptions): Scale;
  scales(options?: { base?: string; token?: string }): Promise<ScaleInfo[]>;
}

declare const RaroreDoziri: RaroreDoziriApi;
export default RaroreDoziri;
export declare const scale: RaroreDoziriApi["scale"];
export declare const scales: RaroreDoziriApi["scales"];

declare global {
  // The classic script's global.
  var RaroreDoziri: RaroreDoziriApi;
}
