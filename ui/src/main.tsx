import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { Frame } from "./frame/Frame";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Frame />
  </StrictMode>,
);
