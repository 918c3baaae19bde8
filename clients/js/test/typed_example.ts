// A typed use of the package, compiled by tsc --noEmit against the types
// made from the service's OpenAPI description (scripts/client.sh): what a
// POS developer writes must type-check, and mistakes must not.
import RaroreDoziri, { type Weight, type CommandName } from "raroredoziri";

const front = RaroreDoziri.scale("front", {
  base: "http://127.0.0.1:8080",
  token: "secret",
  onWeight: (w: Weight) => {
    const grams: number | null = w.weight;
    const good: boolean = w.weight_state === "stable";
    console.log(grams, good, w.last_good?.time);
  },
  onError: (e) => console.log(e.kind, e.status),
});

async function sell(): Promise<void> {
  const w = await front.stableWeight(3000);
  if (w.weight_state !== "stable") return;
  const answer = await front.command("SetGoods", { Goods: "Milk" });
  const code: number = answer.result;
  await front.command("SetLock", { Lock1: 1, Lock10: 0 });
  const settings = await front.settings();
  const goods: string = settings.settings.SetGoods.Goods;
  console.log(code, goods);
  // @ts-expect-error a command the service does not have
  await front.command("SetNothing", {});
  // @ts-expect-error Goods is text
  await front.command("SetGoods", { Goods: 5 });
  // @ts-expect-error not a weight state
  const wrong: Weight["weight_state"] = "wobbly";
  console.log(wrong);
}

const every: CommandName[] = ["SetGoods", "SetTare", "SetScreen"];
console.log(every, sell);
