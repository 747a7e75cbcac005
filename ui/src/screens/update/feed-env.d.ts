/// <reference types="vite/client" />

interface ImportMetaEnv {
  // The update feed's https address; empty turns the update check off.
  readonly VITE_KD_UPDATE_FEED?: string;
}
