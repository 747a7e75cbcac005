// The preview dialog with an image answer: the picture is decoded before it
// is shown, the dialog says it is loading meanwhile, and a picture the
// browser cannot decode (a photo cut short), or whose decode does not end,
// is shown all the same.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { I18nProvider } from "../../frame/i18n";
import { PreviewDialog } from "./PreviewDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom decodes no pictures: each decode waits here until the test settles it.
type Settle = { resolve: () => void; reject: (e: unknown) => void };
const decodes: Settle[] = [];
const proto = HTMLImageElement.prototype as { decode?: () => Promise<void> };

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  proto.decode = () => new Promise<void>((resolve, reject) => decodes.push({ resolve, reject }));
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete proto.decode;
  decodes.length = 0;
});

const PHOTO = `data:image/jpeg;base64,${btoa("\xff\xd8\xff\xe0 not much of a photo")}`;
const body = () => document.querySelector('[data-testid="preview-body"]');
const shownImage = () => document.querySelector<HTMLImageElement>('[data-testid="preview-body"] img');

async function open(answer: string | null, loading = false, error: string | null = null) {
  await act(async () => {
    root.render(
      <I18nProvider>
        <PreviewDialog
          entry={{ name: "harbour.jpg", path: "\\DCIM\\harbour.jpg", size: 1000 }}
          loading={loading}
          answer={answer}
          error={error}
          onClose={() => undefined}
        />
      </I18nProvider>,
    );
  });
}

describe("the preview of a picture", () => {
  it.each([
    ["decoded", (s: Settle) => s.resolve()],
    ["that cannot be decoded", (s: Settle) => s.reject(new DOMException("broken", "EncodingError"))],
  ])("says it is loading until the picture is %s, then shows it", async (_, settle) => {
    await open(PHOTO);
    expect(body()?.getAttribute("data-kind")).toBe("loading");
    expect(body()?.textContent).toContain("Loading preview…");
    expect(shownImage()).toBeNull();
    expect(decodes).toHaveLength(1);

    await act(async () => settle(decodes[0]));
    expect(body()?.getAttribute("data-kind")).toBe("image");
    const img = shownImage();
    expect(img?.alt).toBe("harbour.jpg");
    expect(img?.getAttribute("src")).toMatch(/^(blob:|data:image\/jpeg;base64,)/);
  });

  it("shows the picture after a while when its decode does not end", async () => {
    vi.useFakeTimers();
    try {
      await open(PHOTO);
      expect(shownImage()).toBeNull();
      await act(async () => {
        vi.advanceTimersByTime(3000);
      });
      expect(body()?.getAttribute("data-kind")).toBe("image");
      expect(shownImage()?.alt).toBe("harbour.jpg");
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows a text answer at once, with no picture to decode", async () => {
    await open(`data:text/plain;base64,${btoa("plain words")}`);
    expect(body()?.getAttribute("data-kind")).toBe("text");
    expect(body()?.textContent).toContain("plain words");
    expect(decodes).toHaveLength(0);
  });

  it("says why the file could not be read, and says only that nothing can be shown when it was read", async () => {
    await open(null, false, "reading /dev/loop3 at 4096: Input/output error");
    expect(document.querySelector('[data-testid="preview-failed"]')?.textContent).toBe(
      "The preview could not be read: reading /dev/loop3 at 4096: Input/output error",
    );
    expect(body()?.textContent).not.toContain("Preview unavailable");
    await open(null);
    expect(document.querySelector('[data-testid="preview-failed"]')).toBeNull();
    expect(body()?.textContent).toContain("Preview unavailable or file data is damaged.");
  });
});

describe("the preview's head and keys", () => {
  const key = (k: string, target: EventTarget = window, extra: KeyboardEventInit = {}) =>
    act(async () => {
      target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra }));
    });

  it("is titled with the file's name, and the arrow keys go to the previous and next file", async () => {
    const onPrevious = vi.fn();
    const onNext = vi.fn();
    await act(async () => {
      root.render(
        <I18nProvider>
          <PreviewDialog
            entry={{ name: "IMG_0042.JPG", path: "\\DCIM\\100CANON\\IMG_0042.JPG", size: 2_500_000 }}
            loading
            answer={null}
            onClose={() => undefined}
            onPrevious={onPrevious}
            onNext={onNext}
          />
        </I18nProvider>,
      );
    });
    const dialog = document.querySelector('[data-testid="preview-dialog"]')!;
    expect(dialog.querySelector('[data-testid="dialog-title"]')?.textContent).toBe("IMG_0042.JPG");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent).toContain("IMG_0042.JPG");
    expect(dialog.textContent).not.toContain("Open preview");
    expect(dialog.querySelector('[data-testid="preview-where"]')?.textContent).toBe("/DCIM/100CANON/IMG_0042.JPG · 2.4 MB");

    await key("ArrowRight");
    await key("ArrowDown");
    await key("ArrowLeft");
    expect(onNext).toHaveBeenCalledTimes(2);
    expect(onPrevious).toHaveBeenCalledTimes(1);
    // Not with a modifier, and not from a field that takes the keys itself.
    await key("ArrowRight", window, { shiftKey: true });
    const field = document.createElement("input");
    document.body.append(field);
    await key("ArrowRight", field);
    field.remove();
    expect(onNext).toHaveBeenCalledTimes(2);
    // The buttons do the same; at the list's end there is none to go to.
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="step-next"]')!.click());
    expect(onNext).toHaveBeenCalledTimes(3);
  });

  it("offers no step past the list's ends", async () => {
    await act(async () => {
      root.render(
        <I18nProvider>
          <PreviewDialog entry={{ name: "only.jpg", path: "\\only.jpg", size: 1 }} loading answer={null} onClose={() => undefined} />
        </I18nProvider>,
      );
    });
    expect(document.querySelector<HTMLButtonElement>('[data-testid="step-next"]')?.disabled).toBe(true);
    expect(document.querySelector<HTMLButtonElement>('[data-testid="step-previous"]')?.disabled).toBe(true);
    await key("ArrowRight"); // nothing to go to: no failure
  });
});
