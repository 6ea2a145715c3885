// Shows that the module scripts load and the back end answers.
const status = document.getElementById('status');
if (status && window.__VELLORAN__) {
  window.__VELLORAN__.invoke('plugin:app|version', {}).then(
    (version) => { status.textContent = `Velloran ${version}: the pages have not been built.`; },
    () => {});
}
