window.__FLAG__ = '__VERSION__';
