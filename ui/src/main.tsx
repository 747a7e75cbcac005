import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { AppRoot } from "./frame/AppRoot";
import { I18nProvider } from "./frame/i18n";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <AppRoot />
    </I18nProvider>
  </StrictMode>,
);
