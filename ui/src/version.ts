export const PRODUCT_NAME = "Kelvadrome";
export const VERSION = "0.1.0";
