// One server and one headless browser shared by the tests of a file: started
// before its first test, stopped after its last. Read them through the object
// returned (`suite.server`, `suite.browser`), which the hooks fill in.
import { after, before } from 'node:test';

import { launchBrowser } from './browser.js';
import { ParvoxServer } from './server.js';

export function serverAndBrowser(options) {
  const suite = { server: null, browser: null };
  before(async () => {
    suite.server = new ParvoxServer(options);
    await suite.server.start();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.kill();
    suite.server?.cleanup();
  });
  return suite;
}
