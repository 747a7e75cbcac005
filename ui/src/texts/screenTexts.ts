// The texts of the review list, the filter bar, the recovery panel, the
// preview, About, the header line, the names given to disks and volumes
// that have none, and the tools' progress and marks, in both languages.
// Kept apart from the main table, whose keys are counted and shared with
// the back end's documentation.  Texts may hold placeholders in braces
// ("{count}"), filled by `fill`.
export const screenEn = {
  headerLine: "Data recovery",
  unknownDisk: "Unknown Disk",
  localDisk: "Local Disk",

  filterAll: "All",
  filterImages: "Images",
  filterVideos: "Videos",
  filterAudio: "Audio",
  filterDocuments: "Documents",
  filterArchives: "Archives",
  filterCode: "Code",
  filterSystem: "System",
  filterOther: "Other",
  filterSearch: "Search recovered files by name or path…",
  filterKind: "File kind",
  filterMinSize: "Minimum size in MB",
  filterMaxSize: "Maximum size in MB",
  filterMinPlaceholder: "Min MB",
  filterMaxPlaceholder: "Max MB",
  filterFrom: "Modified from",
  filterTo: "Modified to",
  countTotal: "{count} total",
  countOf: "{shown} of {all} match",

  unnamed: "(unnamed)",
  metadataOnlySource: "Metadata only",
  metadataOnlySourceTip: "Name retained in the NTFS directory index; no live MFT data run is available.",
  provisionalTip: "Provisional metadata estimate; file contents have not been verified",
  noDeletedFiles: "No deleted files found.",

  previewClose: "Close preview",
  previewLoading: "Loading preview…",
  previewNone: "Preview unavailable or file data is damaged.",

  recSelectAll: "Select all",
  recSelected: "{count} selected",
  recClear: "Clear",
  recSaveSelected: "Save selected",
  recSaveAll: "Save all ({count})",
  recStop: "Stop",
  recProgress: "Recovery progress",
  recChooseFolder: "Choose a destination folder",
  recDone: "Done: {saved} saved",
  recDoneFailed: "Done: {saved} saved, {failed} failed",
  recFailedTitle: "Not recovered",
  recMarkedTitle: "Recovered with remarks",
  recCutShort: "cut short: {bytes} of {size} saved",
  recIncomplete: "the readable part was saved as {name}",
  recUnreadable: "{bytes} could not be read",
  scanUnreadable: "{bytes} of the disk could not be read, even sector by sector. The scan read on past them.",
  resultUnreadable: "{bytes} of the disk could not be read",
  recWalReplayed: "write-ahead log replayed; the file as found is kept as {name}",
  recSavingTo: "Saving to {folder}",
  recSavedIn: "Saved in {folder}",
  recDestination: "Destination folder: {folder}",
  recOpenFolder: "Open folder",
  recOpenFolderFailed: "The folder could not be opened: {reason}",
  recRenamedTitle: "Saved under another name",
  recRenamedAs: "asked for as {name}; that name was taken or is not allowed there",
  recGuessedTitle: "First letter not known",
  recGuessed: "the deletion erased the first letter of this short name; it is shown as “_”",
  recMoreNotes: "and {count} more",
  sameVolumeTitle: "Same drive as source",
  sameVolumeBody:
    "The folder you chose is on the same drive you're recovering from. Saving here risks overwriting other deleted files that are still recoverable — including ones not yet selected. If this is your only drive, you can proceed anyway, but using a USB drive or a second disk is safer whenever possible.",
  sameVolumeProceed: "Save anyway",
  close: "Close",

  aboutVersion: "Version {version}",
  aboutBody:
    "A read-only file recovery tool for NTFS, FAT32, and exFAT volumes. Intended for your own devices, or devices you are authorized to recover data from.",

  lostSearched: "{done} of {total} searched",
  lostRate: "{rate}/s",
  lostLeft: "{time} left",
  lostInTable: "in the partition table",
  lostBackupOf: "backup of the volume at {offset}",

  forensicStop: "Stop",
  forensicStopping: "Stopping…",
  forensicStopped: "Acquisition stopped. The partial image is kept in {folder} with “(incomplete)” in its name; no manifest was written.",
  forensicRateLimited: "Reading is held at the read-rate limit of {rate}. Change it in Settings, under “{setting}”.",
  forensicPassCopy: "Copying every part that reads",
  forensicPassRetry: "Going back to the ranges skipped past failing reads",
  forensicPassTrim: "Trimming the unreadable ranges from their edges, sector by sector",
  forensicPassScrape: "Reading what is left of them sector by sector",
  forensicPassVerify: "Reading the image back from the disk to verify it",
  forensicRetryLeft: "{bytes} still to retry",
  forensicRehash: "Hash the image again",
  forensicRehashing: "Hashing the image again… {done} of {total}",
  forensicRehashMatch: "The image file still matches its manifest and the case log (SHA-256 {hash}).",
  forensicRehashMismatch: "The image file no longer matches {what}: its SHA-256 is now {hash}. Do not rely on it.",
  forensicRehashManifest: "its manifest",
  forensicRehashLog: "the case log",
  forensicRehashBoth: "its manifest or the case log",
  forensicRehashNoLog: "The case log records no finished acquisition of this image, so the image could be held against its manifest only.",
  forensicRehashRecorded: "Recorded in the case log as entry {entry}.",
  forensicChainUnfinished: "An acquisition in this log never finished (entry {seq}): its image {image} was not completed.",
  forensicOpenReport: "Open report",

  llmReadingExtracts: "Reading text extracts…",
  llmNoExtracts:
    "None of the ticked files has text to send: text extracts are read from .txt, .md, .csv, .log and .json files. Untick “{option}” to send the names, kinds and sizes only.",
  llmExtractsSent: "Text extracts sent for {count} of {total} items.",

  smartDiskImage:
    "This is a disk image: a file attached as a loop device, not a drive. A disk image has no health data; check the drive that holds the file instead.",
  smartVirtualDisk:
    "This is a virtual disk: the health data of its drives stays with the machine that hosts it, not with this system.",
  llmKeyringMissing:
    "No desktop keyring is available to Kelvadrome, so the key can be neither stored nor read. This happens when Kelvadrome was started with sudo or outside your desktop session: close it and start it again as your desktop user, without sudo.",
};

export type ScreenTextKey = keyof typeof screenEn;

export const screenIt: Record<ScreenTextKey, string> = {
  headerLine: "Recupero dati",
  unknownDisk: "Disco sconosciuto",
  localDisk: "Disco locale",

  filterAll: "Tutti",
  filterImages: "Immagini",
  filterVideos: "Video",
  filterAudio: "Audio",
  filterDocuments: "Documenti",
  filterArchives: "Archivi",
  filterCode: "Codice",
  filterSystem: "Sistema",
  filterOther: "Altro",
  filterSearch: "Cerca i file recuperati per nome o percorso…",
  filterKind: "Tipo di file",
  filterMinSize: "Dimensione minima in MB",
  filterMaxSize: "Dimensione massima in MB",
  filterMinPlaceholder: "Min MB",
  filterMaxPlaceholder: "Max MB",
  filterFrom: "Modificati dal",
  filterTo: "Modificati al",
  countTotal: "{count} in tutto",
  countOf: "{shown} di {all} corrispondono",

  unnamed: "(senza nome)",
  metadataOnlySource: "Solo metadati",
  metadataOnlySourceTip: "Il nome resta nell’indice delle cartelle NTFS; non c’è più una sequenza di dati MFT valida.",
  provisionalTip: "Stima provvisoria dai metadati; il contenuto dei file non è stato verificato",
  noDeletedFiles: "Nessun file eliminato trovato.",

  previewClose: "Chiudi l’anteprima",
  previewLoading: "Caricamento dell’anteprima…",
  previewNone: "Anteprima non disponibile o dati del file danneggiati.",

  recSelectAll: "Seleziona tutto",
  recSelected: "{count} selezionati",
  recClear: "Deseleziona",
  recSaveSelected: "Salva selezionati",
  recSaveAll: "Salva tutti ({count})",
  recStop: "Interrompi",
  recProgress: "Avanzamento del recupero",
  recChooseFolder: "Scegli una cartella di destinazione",
  recDone: "Fatto: {saved} salvati",
  recDoneFailed: "Fatto: {saved} salvati, {failed} non riusciti",
  recFailedTitle: "Non recuperati",
  recMarkedTitle: "Recuperati con avvertenze",
  recCutShort: "troncato: salvati {bytes} di {size}",
  recIncomplete: "la parte leggibile è stata salvata come {name}",
  recUnreadable: "{bytes} non leggibili",
  scanUnreadable: "{bytes} del disco non leggibili, nemmeno settore per settore. La scansione è proseguita oltre.",
  resultUnreadable: "{bytes} del disco non leggibili",
  recWalReplayed: "registro write-ahead applicato; il file come trovato è conservato come {name}",
  recSavingTo: "Salvataggio in {folder}",
  recSavedIn: "Salvati in {folder}",
  recDestination: "Cartella di destinazione: {folder}",
  recOpenFolder: "Apri cartella",
  recOpenFolderFailed: "Impossibile aprire la cartella: {reason}",
  recRenamedTitle: "Salvati con un altro nome",
  recRenamedAs: "richiesto come {name}; quel nome era già in uso o non è ammesso lì",
  recGuessedTitle: "Prima lettera sconosciuta",
  recGuessed: "l’eliminazione ha cancellato la prima lettera di questo nome breve; è indicata con “_”",
  recMoreNotes: "e altri {count}",
  sameVolumeTitle: "Stesso disco dell’origine",
  sameVolumeBody:
    "La cartella scelta si trova sullo stesso disco da cui stai recuperando. Salvare qui rischia di sovrascrivere altri file eliminati ancora recuperabili, anche quelli non ancora selezionati. Se è il tuo unico disco puoi procedere comunque, ma usare un disco USB o un secondo disco è più sicuro quando possibile.",
  sameVolumeProceed: "Salva comunque",
  close: "Chiudi",

  aboutVersion: "Versione {version}",
  aboutBody:
    "Uno strumento di recupero file in sola lettura per volumi NTFS, FAT32 ed exFAT. Destinato ai tuoi dispositivi o a dispositivi per cui sei autorizzato a recuperare dati.",

  lostSearched: "{done} di {total} analizzati",
  lostRate: "{rate}/s",
  lostLeft: "{time} rimanenti",
  lostInTable: "nella tabella delle partizioni",
  lostBackupOf: "copia di riserva del volume a {offset}",

  forensicStop: "Interrompi",
  forensicStopping: "Interruzione…",
  forensicStopped: "Acquisizione interrotta. L’immagine parziale è conservata in {folder} con “(incomplete)” nel nome; nessun manifesto è stato scritto.",
  forensicRateLimited:
    "La lettura è frenata dal limite di velocità di {rate}. Puoi cambiarlo nelle Impostazioni, alla voce “{setting}”.",
  forensicPassCopy: "Copia di tutte le parti leggibili",
  forensicPassRetry: "Ritorno sugli intervalli saltati dopo le letture fallite",
  forensicPassTrim: "Rifilatura degli intervalli illeggibili dai bordi, settore per settore",
  forensicPassScrape: "Lettura settore per settore di ciò che ne resta",
  forensicPassVerify: "Rilettura dell’immagine dal disco per verificarla",
  forensicRetryLeft: "{bytes} ancora da rileggere",
  forensicRehash: "Ricalcola l’hash dell’immagine",
  forensicRehashing: "Ricalcolo dell’hash dell’immagine… {done} di {total}",
  forensicRehashMatch: "Il file immagine corrisponde ancora al manifesto e al registro del caso (SHA-256 {hash}).",
  forensicRehashMismatch: "Il file immagine non corrisponde più {what}: il suo SHA-256 ora è {hash}. Non farvi affidamento.",
  forensicRehashManifest: "al manifesto",
  forensicRehashLog: "al registro del caso",
  forensicRehashBoth: "al manifesto né al registro del caso",
  forensicRehashNoLog: "Il registro del caso non contiene un’acquisizione conclusa di questa immagine: l’immagine è stata confrontata solo con il manifesto.",
  forensicRehashRecorded: "Registrato nel registro del caso come voce {entry}.",
  forensicChainUnfinished: "Un’acquisizione di questo registro non si è mai conclusa (voce {seq}): la sua immagine {image} non è stata completata.",
  forensicOpenReport: "Apri il rapporto",

  llmReadingExtracts: "Lettura degli estratti di testo…",
  llmNoExtracts:
    "Nessuno dei file spuntati ha testo da inviare: gli estratti di testo si leggono dai file .txt, .md, .csv, .log e .json. Togli la spunta a “{option}” per inviare solo nomi, tipi e dimensioni.",
  llmExtractsSent: "Estratti di testo inviati per {count} elementi su {total}.",

  smartDiskImage:
    "Questa è un’immagine disco: un file collegato come dispositivo loop, non un’unità. Un’immagine disco non ha dati sullo stato di salute; controlla invece l’unità che contiene il file.",
  smartVirtualDisk:
    "Questo è un disco virtuale: i dati sullo stato di salute delle sue unità restano alla macchina che lo ospita, non a questo sistema.",
  llmKeyringMissing:
    "Kelvadrome non ha accesso a un portachiavi del desktop, quindi la chiave non può essere né salvata né letta. Succede quando Kelvadrome è stato avviato con sudo o fuori dalla sessione del desktop: chiudilo e riavvialo come utente del desktop, senza sudo.",
};

export const SCREEN_TEXTS = { en: screenEn, it: screenIt } as const;

// The text with each "{name}" replaced by its value (once per placeholder;
// a value that itself holds braces is not expanded again).
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([a-z]+)\}/gi, (whole, name: string) => (name in values ? String(values[name]) : whole));
}
