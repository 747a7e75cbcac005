// A virtualised list of rows of one fixed height whose rows keep their
// places in the page as it scrolls.  Only the rows in view and a few on
// either side are rendered, each in a slot: row i lives in slot i modulo the
// number of slots, and the slots are rendered in their own order.  A row
// that leaves at one end is the slot that comes back at the other with the
// next row, so scrolling changes the texts of elements that stay where they
// are in the document (a list keyed by row, or by slot in row order, makes
// or moves elements on every step, and each costs the browser a new style
// and layout).
import {
  memo,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ComponentType,
  type CSSProperties,
  type ReactNode,
  type UIEvent,
} from "react";

// The tallest the list's scroll range grows (integers up to here are exact
// in single precision too), and the rows between two anchors of a list
// taller than that.
export const MAX_HEIGHT = 15_000_000;
const ANCHOR_ROWS = 1024;

export interface SlotRowProps {
  index: number;
  style: CSSProperties;
  ariaAttributes: { "aria-posinset": number; "aria-setsize": number; role: "listitem" };
}

export interface SlotListProps<P extends object> {
  rowComponent: ComponentType<SlotRowProps & P>;
  rowCount: number;
  rowHeight: number;
  rowProps: P;
  overscanCount: number;
  className?: string;
  rowEqual?: RowEqual<P>;
  // The list goes back to its first row when this changes (a new filter
  // starts at its first match, not where the longer list was scrolled to).
  scrollKey?: string;
  // Each new value scrolls the list just enough to show that row whole.
  reveal?: { index: number; seq: number };
}

// Rows render again only when their index, the list's length (their style
// and attributes follow from these two) or the shared props change; a list
// may say instead when its rows' shared props show the same (a row whose
// entry, state and place are unchanged is left alone when the list behind
// it was filtered anew).
export type RowEqual<P> = (prev: P, next: P, index: number) => boolean;

function sameProps(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  for (const k in a) {
    if (k === "style" || k === "ariaAttributes" || k === "index") continue;
    if (!Object.is(a[k], b[k])) return false;
  }
  for (const k in b) if (!(k in a)) return false;
  return true;
}

type Placed = { index: number; ariaAttributes: SlotRowProps["ariaAttributes"]; style: CSSProperties };

function memoRow<P>(c: ComponentType<P>, equal: { current: RowEqual<P> | undefined }): ComponentType<P> {
  return memo(c, (a, b) => {
    const pa = a as unknown as Placed;
    const pb = b as unknown as Placed;
    if (pa.index !== pb.index || pa.ariaAttributes["aria-setsize"] !== pb.ariaAttributes["aria-setsize"]) return false;
    if (pa.style.transform !== pb.style.transform) return false;
    const eq = equal.current;
    return eq ? eq(a as P, b as P, pb.index) : sameProps(a as Record<string, unknown>, b as Record<string, unknown>);
  }) as unknown as ComponentType<P>;
}

export function SlotList<P extends object>({
  rowComponent,
  rowCount,
  rowHeight,
  rowProps,
  overscanCount,
  className,
  rowEqual,
  scrollKey,
  reveal,
}: SlotListProps<P>) {
  const ref = useRef<HTMLDivElement>(null);
  const equal = useRef<RowEqual<SlotRowProps & P> | undefined>(undefined);
  equal.current = rowEqual as RowEqual<SlotRowProps & P> | undefined;
  const Row = useMemo(() => memoRow(rowComponent, equal), [rowComponent]);
  const [view, setView] = useState({ top: 0, height: typeof window === "undefined" ? 0 : window.innerHeight });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setView((v) => (v.height === el.clientHeight && v.top === el.scrollTop ? v : { top: el.scrollTop, height: el.clientHeight }));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const shownKey = useRef(scrollKey);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || shownKey.current === scrollKey) return;
    shownKey.current = scrollKey;
    el.scrollTop = 0;
    setView((v) => (v.top === 0 ? v : { ...v, top: 0 }));
  }, [scrollKey]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !reveal || reveal.index < 0 || reveal.index >= rowCount) return;
    const view = el.clientHeight;
    const total = rowCount * rowHeight;
    const height = Math.min(total, MAX_HEIGHT);
    // Where the row stands in the whole list, and the list's offset that
    // shows it at the top or at the bottom (through the scale of a list
    // taller than a browser lays out).
    const at = reveal.index * rowHeight;
    const top = el.scrollTop * (total > height && height > view ? (total - view) / (height - view) : 1);
    let want: number | null = null;
    if (at < top) want = at;
    else if (at + rowHeight > top + view) want = at + rowHeight - view;
    if (want === null) return;
    el.scrollTop = total > height && height > view ? (want * (height - view)) / (total - view) : want;
    const now = el.scrollTop;
    setView((v) => (v.top === now ? v : { ...v, top: now }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal?.seq]);
  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const top = e.currentTarget.scrollTop;
    setView((v) => (v.top === top ? v : { ...v, top }));
  };

  const slots = Math.ceil(view.height / rowHeight) + 1 + 2 * overscanCount;
  // Browsers lay out no box taller than about 33 million pixels (a million
  // rows of 60): past MAX_HEIGHT the scroll range stands for the whole list
  // at a scale, and the rows are placed from an anchor row near the first
  // so that no offset grows large.
  const total = rowCount * rowHeight;
  const height = Math.min(total, MAX_HEIGHT);
  const scaled = total > height && height > view.height;
  const scrolled = Math.max(0, Math.min(view.top, height - view.height));
  // A list made shorter keeps the old offset until the browser's scroll
  // event says where it now is: show the end of the list meanwhile.
  const top = scaled
    ? scrolled * ((total - view.height) / (height - view.height))
    : Math.max(0, Math.min(view.top, total - view.height));
  const first = Math.max(0, Math.floor(top / rowHeight) - overscanCount);
  const anchor = scaled ? first - (first % ANCHOR_ROWS) : 0;
  const shift = scaled ? scrolled - top + anchor * rowHeight : 0;
  // Every slot holds a row away from the ends (one more row is rendered
  // when the view is aligned to a row): no element comes and goes as the
  // offset moves within a row.
  const last = Math.min(rowCount - 1, first + slots - 1);
  const rows = new Array<ReactNode>(slots).fill(null);
  for (let i = first; i <= last; i++) {
    rows[i % slots] = (
      <Row
        key={i % slots}
        {...rowProps}
        index={i}
        ariaAttributes={{ "aria-posinset": i + 1, "aria-setsize": rowCount, role: "listitem" }}
        style={{ position: "absolute", top: 0, left: 0, width: "100%", height: rowHeight, transform: `translateY(${(i - anchor) * rowHeight}px)` }}
      />
    );
  }
  return (
    <div ref={ref} role="list" className={className} style={{ position: "relative", overflowY: "auto", height: "100%" }} onScroll={onScroll}>
      <div aria-hidden style={{ height, width: "100%" }} />
      <div role="presentation" style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: shift ? `translateY(${shift}px)` : undefined }}>
        {rows}
      </div>
    </div>
  );
}
