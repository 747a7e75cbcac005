// Disk images on the source screen: attached read-only as loop devices by
// the back end (the system's disk broker), listed, detached on request.
import { useCallback, useEffect, useState } from "react";

import { invoke, openFileDialog, rejectionText, type AttachedImage } from "../../bridge";

export interface DiskImages {
  images: AttachedImage[];
  busy: boolean;
  error: string | null;
  open: (title: string) => Promise<void>;
  detach: (devicePath: string) => Promise<void>;
}

// changed: called after an image was attached or detached (the disk list
// should be read again).
export function useDiskImages(changed: () => void): DiskImages {
  const [images, setImages] = useState<AttachedImage[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    invoke("list_attached_images")
      .then((list) => alive && Array.isArray(list) && setImages(list))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  // One change at a time: busy while it runs, its failure shown, the disk
  // list read again after it.
  const change = useCallback(
    async (work: () => Promise<void>) => {
      setBusy(true);
      try {
        await work();
        changed();
      } catch (err) {
        setError(rejectionText(err));
      } finally {
        setBusy(false);
      }
    },
    [changed],
  );

  const open = useCallback(
    async (title: string) => {
      setError(null);
      let path: string | null;
      try {
        path = await openFileDialog({ title });
      } catch (err) {
        setError(rejectionText(err));
        return;
      }
      if (!path) return;
      const imagePath = path;
      await change(async () => {
        const image = await invoke("attach_disk_image", { imagePath });
        setImages((list) => [...list.filter((i) => i.devicePath !== image.devicePath), image]);
      });
    },
    [change],
  );

  const detach = useCallback(
    async (devicePath: string) => {
      setError(null);
      await change(async () => {
        await invoke("detach_disk_image", { devicePath });
        setImages((list) => list.filter((i) => i.devicePath !== devicePath));
      });
    },
    [change],
  );

  return { images, busy, error, open, detach };
}

// The file name of an image path.
export function imageName(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash >= 0 ? path.slice(slash + 1) : path;
}
