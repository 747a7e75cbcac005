/// <reference types="vite/client" />

interface ImportMetaEnv {
  // The update feed's https address, set when the page is built; empty turns
  // the update check off.  Its origin must be one of the shell's service
  // hosts, or the window's content security policy keeps the page from it.
  readonly VITE_KD_UPDATE_FEED?: string;
}
