// The links between the administration pages of the table's own computer,
// drawn into <nav id="admin-navigation">; the page being shown is marked.
"use strict";

(() => {
  const PAGES = [
    ["/admin", "Administración"],
    ["/configurar", "Configuración inicial"],
    ["/apariencia", "Apariencia"],
    ["/almacenamiento", "Videos y conservación"],
    ["/actualizaciones", "Actualizaciones"],
    ["/privacidad", "Privacidad"],
    ["/soporte", "Soporte"],
    ["/mesa", "Volver a la mesa"],
  ];

  const nav = document.getElementById("admin-navigation");
  if (!nav) return;
  nav.setAttribute("aria-label", "Páginas de administración");
  const list = document.createElement("ul");
  for (const [path, name] of PAGES) {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = path;
    link.textContent = name;
    if (window.location.pathname === path) link.setAttribute("aria-current", "page");
    item.append(link);
    list.append(item);
  }
  nav.replaceChildren(list);
})();
