// The review's virtualised list: the rows in view (and the overscan) are
// rendered at their places, and scrolling either way reuses the very same
// elements in the same document order.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { MAX_HEIGHT, SlotList, type SlotRowProps } from "./SlotList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Row({ index, style, ariaAttributes, names }: SlotRowProps & { names: string[] }) {
  return (
    <div {...ariaAttributes} style={style} data-row={index}>
      {names[index]}
    </div>
  );
}

const names = Array.from({ length: 1000 }, (_, i) => `row ${i}`);
const HEIGHT = 600; // 10 rows of 60 in view
let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  // jsdom lays nothing out: the list is given its height here.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => HEIGHT });
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
});

const list = () => host.querySelector('[role="list"]') as HTMLDivElement;
const rows = () => [...host.querySelectorAll<HTMLElement>("[data-row]")];
const shown = () => rows().map((r) => Number(r.dataset.row)).sort((a, b) => a - b);

async function scrollTo(top: number) {
  await act(async () => {
    list().scrollTop = top;
    list().dispatchEvent(new Event("scroll", { bubbles: true }));
  });
}

describe("the slot list", () => {
  it("renders the rows in view and the overscan, and reuses the same elements as it scrolls", async () => {
    await act(async () => {
      root.render(<SlotList rowComponent={Row} rowCount={names.length} rowHeight={60} rowProps={{ names }} overscanCount={3} />);
    });
    // 10 rows in view, 3 below, and as many as the 17 slots hold.
    expect(shown()).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
    expect(rows()[0].style.transform).toBe("translateY(0px)");
    expect(rows()[0].getAttribute("aria-setsize")).toBe("1000");

    let middle: HTMLElement[] = [];
    for (const top of [6000, 6030, 9000, 3000, 0, 60_000 - HEIGHT]) {
      await scrollTo(top);
      const view = Math.floor(top / 60);
      const want: number[] = [];
      for (let i = Math.max(0, view - 3); i <= Math.min(999, Math.max(0, view - 3) + 16); i++) want.push(i);
      expect(shown(), `at ${top}`).toEqual(want);
      for (const r of rows()) {
        const i = Number(r.dataset.row);
        expect(r.textContent).toBe(names[i]);
        expect(r.style.transform).toBe(`translateY(${i * 60}px)`);
        expect(r.getAttribute("aria-posinset")).toBe(String(i + 1));
      }
      // Every slot holds a row (all but the last position): the same elements, in
      // the same document order, wherever the list is scrolled to.
      if (top === 6000) middle = rows();
      else if (top < 10_000) rows().forEach((r, k) => expect(r, `at ${top}`).toBe(middle[k]));
    }
  });

  it("shows the end of a list made shorter before the browser moves its scroll offset", async () => {
    const render = (count: number) =>
      act(async () => {
        root.render(<SlotList rowComponent={Row} rowCount={count} rowHeight={60} rowProps={{ names }} overscanCount={3} />);
      });
    await render(1000);
    await scrollTo(30_000);
    await render(20);
    expect(shown()).toEqual([7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]); // from 3 above the last 10
  });

  it("reaches every row of a list taller than a browser lays out, each where the view shows it", async () => {
    const count = 1_000_000; // 60 million pixels of rows
    await act(async () => {
      root.render(<SlotList rowComponent={Row} rowCount={count} rowHeight={60} rowProps={{ names: [] }} overscanCount={3} />);
    });
    const spacer = list().firstElementChild as HTMLElement;
    expect(spacer.style.height).toBe(`${MAX_HEIGHT}px`);
    const range = MAX_HEIGHT - HEIGHT;
    const ty = (el: HTMLElement) => Number(/translateY\((-?[\d.e+]+)px\)/.exec(el.style.transform)?.[1] ?? 0);
    for (const scrollTop of [0, 1234, range / 2, range - 7, range]) {
      await scrollTo(scrollTop);
      // The offset into the whole list this scroll position stands for.
      const top = scrollTop * ((count * 60 - HEIGHT) / range);
      const shift = ty(rows()[0].parentElement as HTMLElement);
      const inView = new Set<number>();
      for (const r of rows()) {
        const i = Number(r.dataset.row);
        const y = shift + ty(r) - scrollTop; // from the top of the list's box
        expect(Math.abs(y - (i * 60 - top)), `row ${i} at scroll ${scrollTop}`).toBeLessThan(1e-3);
        if (y > -60 && y < HEIGHT) inView.add(i);
      }
      const want = Math.floor(top / 60);
      for (let i = want; i < Math.min(count, want + 10); i++) expect(inView.has(i), `row ${i} at scroll ${scrollTop}`).toBe(true);
    }
    // At the end of the range, the last row fills the bottom of the box.
    expect(shown().at(-1)).toBe(count - 1);
  });

  it("leaves a row alone while the list says it shows the same, and follows a new length", async () => {
    let renders = 0;
    function Counted(p: SlotRowProps & { names: string[] }) {
      renders++;
      return <Row {...p} />;
    }
    const same = (a: { names: string[] }, b: { names: string[] }, i: number) => a.names[i] === b.names[i];
    const render = (list: string[], count = list.length) =>
      act(async () => {
        root.render(<SlotList rowComponent={Counted} rowCount={count} rowHeight={60} rowProps={{ names: list }} overscanCount={3} rowEqual={same} />);
      });
    await render(names);
    // The list made anew with the same names: no row renders again.
    renders = 0;
    await render([...names]);
    expect(renders).toBe(0);
    // One name changed: that row alone.
    renders = 0;
    const changed = [...names];
    changed[4] = "row four, renamed";
    await render(changed);
    expect(renders).toBe(1);
    expect(rows().find((r) => r.dataset.row === "4")?.textContent).toBe("row four, renamed");
    // A new length: every row says so.
    renders = 0;
    await render(changed, 900);
    expect(renders).toBe(17);
    for (const r of rows()) expect(r.getAttribute("aria-setsize")).toBe("900");
  });
});

