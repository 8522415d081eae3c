window.__qelPdfMore && window.__qelPdfMore([__NUMBERS__]);
