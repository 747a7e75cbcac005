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

type Placed = { index: number; ariaAttributes: SlotRowProps["ariaAttributes"] };

function memoRow<P>(c: ComponentType<P>, equal: { current: RowEqual<P> | undefined }): ComponentType<P> {
  return memo(c, (a, b) => {
    const pa = a as unknown as Placed;
    const pb = b as unknown as Placed;
    if (pa.index !== pb.index || pa.ariaAttributes["aria-setsize"] !== pb.ariaAttributes["aria-setsize"]) return false;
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
  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const top = e.currentTarget.scrollTop;
    setView((v) => (v.top === top ? v : { ...v, top }));
  };

  const slots = Math.ceil(view.height / rowHeight) + 1 + 2 * overscanCount;
  // A list made shorter keeps the old offset until the browser's scroll
  // event says where it now is: show the end of the list meanwhile.
  const top = Math.max(0, Math.min(view.top, rowCount * rowHeight - view.height));
  const first = Math.max(0, Math.floor(top / rowHeight) - overscanCount);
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
        style={{ position: "absolute", left: 0, width: "100%", height: rowHeight, transform: `translateY(${i * rowHeight}px)` }}
      />
    );
  }
  return (
    <div ref={ref} role="list" className={className} style={{ position: "relative", overflowY: "auto", height: "100%" }} onScroll={onScroll}>
      <div aria-hidden style={{ height: rowCount * rowHeight, width: "100%" }} />
      {rows}
    </div>
  );
}
